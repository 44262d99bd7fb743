#pragma once
// The desktop's notification server (org.freedesktop.Notifications) as one bus connection sees
// it: a proxy for calls to it, what the server that owns the name said it can do, and its
// ActionInvoked and NotificationClosed signals passed on only when they come from the connection
// that owns the name now.
//
// Any program on the session bus can send these two signals straight to us: they are believed
// only from the name's owner, as bus::NameOwner follows it. Until the owner is known, and while
// there is none, no signal is passed on.
//
// The capabilities (GetCapabilities) are read once per owner: when one is there at the start or
// takes the name later, and kept until the name changes hands. A server cannot change them while
// it runs, so asking before every notification would only cost a round trip each time.
//
// Made, used and destroyed on the connection's queue. The handlers run there.
#include "base/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class Error;
class IConnection;
class IProxy;
class MethodReply;
} // namespace sdbus

namespace ampora::bus {
class NameOwner;
}

namespace ampora::desktopnotifications {

// Whether an error means that there is no notification server on the bus: nobody owns the name
// and nothing could be started for it (as at login, before the desktop's server is up).
bool isNoServerError(const Error& error);

// What a server said it can do: the names GetCapabilities answered ("actions", "body-markup",
// "persistence", ...).
class ServerCapabilities {
public:
    ServerCapabilities() = default;
    explicit ServerCapabilities(std::vector<std::string> names) : names_(std::move(names)) {}
    bool has(const std::string& name) const;
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

class NotificationServer {
public:
    static constexpr const char* busName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";

    struct Handlers {
        std::function<void(uint32_t notificationId, const std::string& actionKey)> actionInvoked;
        std::function<void(uint32_t notificationId, uint32_t reason)> notificationClosed;
        // A server took the name while we were watching (not called for one there at the start).
        std::function<void()> appeared;
    };
    // The capabilities, or the error GetCapabilities ended with (then capabilities is null).
    using CapabilitiesHandler = std::function<void(const ServerCapabilities* capabilities, const sdbus::Error* error)>;

    // Subscribes and asks for the current owner; throws sdbus::Error when the subscriptions
    // cannot be made. Calls to the server time out after callTimeout.
    NotificationServer(sdbus::IConnection& connection, Handlers handlers, std::chrono::microseconds callTimeout);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // For calls to the server. Pending calls end when the server object goes.
    sdbus::IProxy& proxy() { return *proxy_; }

    // The unique name that owns the server's name now; empty while unknown or when none does.
    const std::string& owner() const;

    // Answers with the capabilities of the server that owns the name: at once when they were read
    // from it, otherwise after a GetCapabilities, one for all who ask meanwhile. With nobody on
    // the name the call is made all the same: the bus may start a server for it, or answers with
    // the error that says there is none.
    void capabilities(CapabilitiesHandler handler);

private:
    bool fromOwner() const;
    void ownerChanged(const std::string& newOwner);
    void askCapabilities();
    void capabilitiesAnswered(sdbus::MethodReply& reply, const sdbus::Error* error);

    Handlers handlers_;
    std::chrono::microseconds callTimeout_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<bus::NameOwner> owner_;
    // What the name's current owner said it can do: kept only from that owner's own answer, and
    // dropped whenever the owner changes. None while not read.
    std::optional<ServerCapabilities> capabilities_;
    bool askingCapabilities_ = false;
    std::vector<CapabilitiesHandler> waitingForCapabilities_;
};

} // namespace ampora::desktopnotifications
