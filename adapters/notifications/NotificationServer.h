#pragma once
// The desktop's notification server (org.freedesktop.Notifications) as one bus connection sees
// it: a proxy for calls to it, and its ActionInvoked and NotificationClosed signals passed on
// only when they come from the connection that owns the name now.
//
// Any program on the session bus can send these two signals straight to us: they are believed
// only from the name's owner, as bus::NameOwner follows it. Until the owner is known, and while
// there is none, no signal is passed on.
//
// Made, used and destroyed on the connection's queue. The handlers run there.
#include "base/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
class IProxy;
} // namespace sdbus

namespace ampora::bus {
class NameOwner;
}

namespace ampora::desktopnotifications {

// Whether an error means that there is no notification server on the bus: nobody owns the name
// and nothing could be started for it (as at login, before the desktop's server is up).
bool isNoServerError(const Error& error);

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

    // Subscribes and asks for the current owner; throws sdbus::Error when the subscriptions
    // cannot be made.
    NotificationServer(sdbus::IConnection& connection, Handlers handlers);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // For calls to the server. Pending calls end when the server object goes.
    sdbus::IProxy& proxy() { return *proxy_; }

    // The unique name that owns the server's name now; empty while unknown or when none does.
    const std::string& owner() const;

private:
    bool fromOwner() const;

    Handlers handlers_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<bus::NameOwner> owner_;
};

} // namespace ampora::desktopnotifications
