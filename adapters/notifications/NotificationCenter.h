#pragma once
// A user notification center opened for an application: posts that application's notifications
// through the desktop's notification server (org.freedesktop.Notifications on the session bus)
// and tells its delegate when the user clicks one.
//
// How the center's operations meet the server:
// - Authorization is GetCapabilities, read once from each server that owns the name (see
//   NotificationServer). A server that answers grants every option (the desktop keeps
//   per-application settings of its own); an error, for example no notification server on the
//   bus, is the authorization error.
// - A request is Notify, under the application's display name and with hint "desktop-entry" set
//   to the bundle identifier the center was opened for, the action "default" (so that a click is
//   reported) and the server's default expiry. A request whose identifier was posted before
//   replaces that notification (replaces_id); requests for one identifier go to the server one
//   after the other, so that each one knows the notification it replaces. A notification the
//   server reports closed is forgotten, and so is all a server showed once another one has
//   taken its place. A notification with actions of its own never expires on a server without
//   persistence (expire_timeout 0), so that its buttons stay until answered. The body is escaped where the server reads markup (body-markup) and goes
//   as it is where it does not; a server without buttons (no "actions") gets the content's line
//   that says how else to act.
// - Removing a delivered notification is CloseNotification on the notification shown for that
//   identifier; one still being posted is closed once the server has answered for it.
// - The actions are "default" (so that a click is reported) unless the content asks for none,
//   then the content's own. ActionInvoked with one of them on a notification of this center is
//   the user's response; NotificationClosed is one too when the content asks for its dismissal
//   to be reported. A notification answers once, and not while a request is replacing it. ActionInvoked and NotificationClosed count only when they come from the current
//   owner of the server's name: any other program on the bus can address them to us.
// - A server that takes the name while the center is open is told to the delegate, so that
//   what could not be shown for want of a server can be posted again.
//
// The center speaks on the process's one session-bus connection (bus::BusConnection::session()),
// served on that connection's queue: every answer, and every delegate call, runs there and never
// on the caller's thread. Each handler is called
// exactly once. No call to the server is waited for; an unanswered one ends with an error after
// a time-out. Pending calls keep the center alive until they are answered. All operations may be
// called from any thread.
#include "base/Error.h"
#include "adapters/notifications/NotificationOptions.h"
#include "adapters/notifications/NotificationCenterDelegate.h"
#include "adapters/notifications/NotificationRequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ampora::desktopnotifications {

class ServerCapabilities;

// Codes of the errors a center reports. The domain of such an error is the name of the D-Bus
// error the bus or the server answered with, its description the message of that error.
enum class NotificationErrorCode : int64_t {
    authorizationFailed = 1, // GetCapabilities failed: no usable notification server
    requestFailed = 2,       // Notify failed
    notConnected = 3,        // the center could not set itself up on its bus
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
public:
    using ServerCheckHandler = std::function<void(bool granted, std::optional<Error> error)>;
    using AddHandler = std::function<void(std::optional<Error> error)>;

    // How long the server has to answer a call.
    static constexpr std::chrono::seconds callTimeout{25};

    // Opens a center for the application with that bundle identifier. None when the identifier
    // is empty or the session bus cannot be reached (logged).
    static std::shared_ptr<NotificationCenter> open(const std::string& bundleIdentifier);
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    const std::string& bundleIdentifier() const;

    // The delegate is not owned; responses that arrive while there is none are dropped.
    void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate);

    void checkServer(NotificationOptions options, ServerCheckHandler handler);
    void postRequest(NotificationRequest request, AddHandler handler);
    // Withdraws what is shown for those request identifiers; nothing for one that shows nothing.
    void withdrawRequests(std::vector<std::string> identifiers);

private:
    struct Impl;
    struct Answers;
    explicit NotificationCenter(std::unique_ptr<Impl> impl);

    // On the center's queue.
    void connect();
    void submit(NotificationRequest request, AddHandler handler);
    void notify(const NotificationRequest& request, const AddHandler& handler, const ServerCapabilities* capabilities);
    void withdraw(const std::string& identifier);
    void close(const std::string& identifier, uint32_t notificationId);
    // Records the answer to a Notify; gives the next waiting request for that identifier, if any.
    std::function<void()> didSubmit(const std::string& identifier, std::optional<uint32_t> notificationId,
                                    Answers answers);
    void actionInvoked(uint32_t notificationId, const std::string& actionKey);
    // Reports actionIdentifier for the notification, if it is ours and answers to it now.
    void respond(uint32_t notificationId, const std::string& actionIdentifier);
    void notificationClosed(uint32_t notificationId);
    void serverAppeared();
    void forgetShown(const std::function<bool(uint32_t notificationId)>& which);

    std::unique_ptr<Impl> impl_;
};

} // namespace ampora::desktopnotifications
