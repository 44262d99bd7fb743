#pragma once
// The agent's user notification service. It posts the low-battery notification for a device, as
// the main application: through the notification center opened for
// mainApplicationBundleIdentifier, one notification per device identifier (a later post for the
// same device replaces the earlier notification). The notification shows the icon of the device's
// kind, in category "device", critical at criticalBatteryLevel percent or less and normal above.
// It decides nothing about when to post, and logs every outcome. A poster that cares can learn
// what became of its post (a post that found no notification server is not shown and may be
// made again once a server appears).
//
// Authorization is asked for before every submission; only an error stops the submission, a
// declined authorization does not. The answers arrive on the notification center's queue, where
// the follow-up steps run; until the last answer has arrived they keep the service, the request
// and the completion alive.
//
// When no notification center can be opened for the main application (no session bus), the
// service says so once, at error level, and low battery notifications are off for the life of
// the process: a post logs "posting low battery notification for device ..." and nothing more,
// and addRequest completes at once with an error.
#include "base/Error.h"
#include "core/devices/Device.h"
#include "adapters/notifications/NotificationCenter.h"
#include "adapters/notifications/NotificationCenterDelegate.h"
#include "adapters/notifications/NotificationRequest.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ampora::desktopnotifications {

class UserNotificationCenter final : public NotificationCenterDelegate,
                                     public std::enable_shared_from_this<UserNotificationCenter> {
public:
    using Completion = std::function<void(std::optional<Error> error)>;

    // The options asked for on every submission (raw value 36).
    static constexpr NotificationOptions notificationOptions =
        NotificationOptions::alert |
        NotificationOptions::providesAppNotificationSettings;

    // The process's one service, on the center opened for mainApplicationBundleIdentifier. The
    // first call creates it (concurrent first calls create one); it is never released.
    static std::shared_ptr<UserNotificationCenter> shared();

    // A service on that center, made its delegate. None: notifications are off (logged here).
    static std::shared_ptr<UserNotificationCenter>
    withNotificationCenter(std::shared_ptr<NotificationCenter> notificationCenter);

    // Returns before the center has answered; may be called from any thread. completion, when
    // given, receives the error that stopped the post or none: on the center's queue, or at once
    // when notifications are off.
    void postLowBatteryNotification(const devices::Device& device, Completion completion = {});
    static constexpr uint16_t criticalBatteryLevel = 5;

    // Takes the device's low-battery notification off the screen, if one shows. Any thread.
    void withdrawLowBatteryNotification(const std::string& deviceIdentifier);

    // Called on the center's queue whenever a notification server takes the bus name after the
    // service was made. One handler; a later call replaces it. Any thread.
    void setNotificationServerAppearedHandler(std::function<void()> handler);

    // Asks for authorization, then adds the request. completion is called exactly once, with
    // the error that stopped the request or none, on the center's queue.
    void addRequest(const NotificationRequest& request, Completion completion);

    // Logs the response and acknowledges it at once; nothing else.
    void didReceiveNotificationResponse(NotificationCenter& center,
                                        const NotificationResponse& response,
                                        std::function<void()> completion) override;
    void notificationServerDidAppear(NotificationCenter& center) override;

private:
    explicit UserNotificationCenter(std::shared_ptr<NotificationCenter> notificationCenter);

    // Set once before the service is published, only read afterwards.
    const std::shared_ptr<NotificationCenter> notificationCenter;
    std::mutex serverAppearedMutex_; // guards serverAppeared_
    std::function<void()> serverAppeared_;
};

} // namespace ampora::desktopnotifications
