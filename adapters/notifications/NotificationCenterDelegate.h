#pragma once
// Told by a notification center what the user did with its notifications, and when a server
// takes the bus name.
#include "adapters/notifications/NotificationResponse.h"

#include <functional>

namespace ampora::desktopnotifications {

class NotificationCenter;

class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;

    // The user clicked a notification that center delivered. Runs on the center's queue; the
    // delegate calls completion once it has dealt with the response (from any thread).
    virtual void didReceiveNotificationResponse(NotificationCenter& center, const NotificationResponse& response,
                                                std::function<void()> completion) = 0;

    // A notification server took the bus name after the center was opened (none had it, or
    // another one had it before). Runs on the center's queue.
    virtual void notificationServerDidAppear(NotificationCenter& /*center*/) {}
};

} // namespace ampora::desktopnotifications
