#pragma once
// The agent's user notification service. It posts the low-battery notification for a device, as
// the main application, through the process's notification client: one notification per device
// identifier (a later post for the same device replaces the earlier notification). The
// notification shows the icon of the device's kind, in category "device", critical at
// kCriticalBatteryLevel percent or less (or a coarse level of "critical") and normal above, and
// reports a click on it. Its body gives the percentage, or for a device that reports only a
// coarse level, that level in words; its texts are in the user's language. It decides
// nothing about when to post, and logs every outcome. A poster that cares can learn what became
// of its post (a post that found no notification server is not shown and may be made again once
// a server appears).
//
// Authorization is asked for before every submission, and answered from the capabilities the
// client read once from the server that owns the name: only an error stops the submission. The
// answers arrive on the client's queue, where the follow-up steps run; until the last answer
// has arrived they keep the service, the request and the completion alive.
//
// When no notification client can be opened (no session bus), the service says so once, at
// error level, and low battery notifications are off for the life of the process: a post logs
// "posting low battery notification for device ..." and nothing more, and addRequest completes
// at once with an error.
#include "adapters/desktopnotifications/NotificationClient.h"
#include "adapters/desktopnotifications/NotificationRequest.h"
#include "base/Error.h"
#include "core/devices/Device.h"

#include <functional>
#include <memory>
#include <optional>

namespace ampora::desktopnotifications {

class UserNotificationCenter final : public std::enable_shared_from_this<UserNotificationCenter> {
public:
    using Completion = std::function<void(std::optional<Error> error)>;

    // A service on notificationCenter, a client for the main application (the agent makes one, its
    // shared center, at start). None: notifications are off (logged here).
    static std::shared_ptr<UserNotificationCenter>
    withNotificationCenter(std::shared_ptr<NotificationClient> notificationCenter);

    // Returns before the server has answered; may be called from any thread. completion, when
    // given, receives the error that stopped the post or none: on the client's queue, or at once
    // when notifications are off.
    void postLowBatteryNotification(const devices::Device& device, Completion completion = {});
    static constexpr uint16_t kCriticalBatteryLevel = 5;

    // Takes the device's low-battery notification off the screen, if one shows. Any thread.
    void withdrawLowBatteryNotification(const std::string& deviceIdentifier);

    // Called on the client's queue whenever a notification server takes the bus name after the
    // service was made. One handler; a later call replaces it. Any thread.
    void setNotificationServerAppearedHandler(std::function<void()> handler);

    // Asks for authorization, then adds the request. completion is called exactly once, with
    // the error that stopped the request or none, on the client's queue.
    void addRequest(const NotificationRequest& request, Completion completion);

    // The user clicked the notification of that request: logged, nothing else. On the client's
    // queue.
    void didReceiveNotificationResponse(const std::string& requestIdentifier, const std::string& actionKey);

private:
    explicit UserNotificationCenter(std::shared_ptr<NotificationClient> notificationCenter);

    // Set once before the service is published, only read afterwards. The name is the one the
    // service has always given the desktop's notification center it posts through.
    const std::shared_ptr<NotificationClient> notificationCenter;
};

} // namespace ampora::desktopnotifications
