#pragma once
// The process's client of the desktop's notification server (org.freedesktop.Notifications on
// the session bus), posting as the main application: app_name is its display name and hint
// "desktop-entry" its bundle identifier. The low-battery notifications and the updater's share
// it, each under request identifiers of its own.
//
// - Authorization is GetCapabilities, read once from each server that owns the name: when one
//   is there at the start or takes the name later, and kept until the name changes hands. With
//   nobody on the name the call is made all the same (the bus may start a server), so its error,
//   for example "no server", is the authorization error.
// - show() is Notify with the server's default expiry; a request whose identifier was shown
//   before replaces that notification (replaces_id). Requests and withdrawals go to the server
//   one at a time, in the order they were made, so that each knows the notification it
//   replaces. A notification with actions of its own never expires on a server without
//   persistence (expire_timeout 0), so that its buttons stay until answered. The body is escaped
//   where the server reads markup (body-markup); a server without buttons (no "actions") gets
//   the content's line that says how else to act.
// - withdraw() is CloseNotification on what is shown for the identifier; one still being shown
//   is closed once the server has answered for it.
// - The number of a request kept across restarts is written to a record in the state folder, with
//   the server that gave it; the next client that finds the same server there takes it over, so
//   that its show() replaces that notification and its withdraw() closes it.
// - A shown notification answers its handler once: with the key of one of its actions that the
//   server reports invoked, or with "" when the server reports it closed without one. It answers
//   nothing while a later request for its identifier is replacing it. ActionInvoked and
//   NotificationClosed count only from the current owner of the server's name (followed by
//   bus::NameOwner): any program on the bus can address them to us.
// - A server that takes the name is told to the server-appeared handler, so that what could not
//   be shown for want of a server can be shown again; what an earlier server showed is forgotten.
//
// Calls are made on the session-bus connection's queue through the proxy
// generated from dbus/org.freedesktop.Notifications.xml, asynchronously: nothing waits on the
// server, and an unanswered call ends with an error after sd-bus's call time-out (25 s). Every
// completion, answer and handler runs on that queue, each completion exactly once. A request not
// yet answered keeps the client alive. All operations may be called from any thread.
#include "adapters/desktopnotifications/NotificationRequest.h"
#include "base/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ampora::bus {
class BusConnection;
}

namespace ampora::desktopnotifications {

// Codes of the errors the client reports. The domain of such an error is the name of the D-Bus
// error the bus or the server answered with, its description the message of that error.
enum class NotificationErrorCode : int64_t {
    authorizationFailed = 1, // GetCapabilities failed: no usable notification server
    requestFailed = 2,       // Notify failed
    notConnected = 3,        // the client could not set itself up on its bus
};

// Whether an error means that there is no notification server on the bus: nobody owns the name
// and nothing could be started for it (as at login, before the desktop's server is up).
bool isNoServerError(const Error& error);

class NotificationClient : public std::enable_shared_from_this<NotificationClient> {
public:
    using Completion = std::function<void(std::optional<Error> error)>;
    using AnswerHandler = std::function<void(const std::string& actionKey)>;

    // A client on bus, a session-bus connection that is served already; none without one. Its
    // kept notifications (see above) are in record (defaultKeptNotificationsRecord() for the
    // agent); an empty record keeps none. The agent makes one and shares it.
    static std::shared_ptr<NotificationClient> open(std::shared_ptr<bus::BusConnection> bus,
                                                    const std::filesystem::path& record);
    ~NotificationClient();
    NotificationClient(const NotificationClient&) = delete;
    NotificationClient& operator=(const NotificationClient&) = delete;

    // Answers with none when a server answers GetCapabilities, otherwise with the error.
    void checkServer(Completion completion);
    // completion: none once the server shows it, or why not. answer: see above; may be empty.
    void show(NotificationRequest request, Completion completion, AnswerHandler answer = {});
    // Nothing for an identifier that shows nothing.
    void withdraw(std::string identifier);
    // One handler, the low-battery road's; a later call replaces it.
    void setServerAppearedHandler(std::function<void()> handler);

private:
    class Server;
    struct State;
    explicit NotificationClient(std::shared_ptr<bus::BusConnection> bus);

    // On the connection's queue.
    void connect();
    void takeOverKept(const std::string& busIdentity);
    void keep();
    void capabilities(std::function<void(const std::vector<std::string>* names, std::optional<Error> error)> handler);
    void askCapabilities();
    void capabilitiesAnswered(const std::vector<std::string>& names, const std::optional<Error>& error);
    void ownerChanged(const std::string& newOwner);
    void enqueue(std::function<void()> step);
    void submit(NotificationRequest request, Completion completion, AnswerHandler answer);
    void notify(const std::vector<std::string>* capabilities);
    void notified(std::optional<uint32_t> notificationId, std::optional<Error> error);
    void close(const std::string& identifier);
    void next();
    void actionInvoked(uint32_t notificationId, const std::string& actionKey);
    void notificationClosed(uint32_t notificationId);

    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<State> state_; // used only on the connection's queue
};

} // namespace ampora::desktopnotifications
