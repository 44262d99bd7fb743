/*
 * Turns a device's battery level into a notification request and sends it through a notification
 * center in two asynchronous steps, the server check and then the post, either of which can end it
 * with an error. Without a center, requests fail at once and withdrawals do nothing. The center
 * calls back into the service as its delegate, for responses and for a server that appears. The
 * handler for the latter is shared between threads under a mutex; the center pointer is const and
 * is read without one.
 */
#include "adapters/notifications/UserNotificationCenter.h"

#include "BuildSettings.h"
#include "base/log/Log.h"
#include "adapters/notifications/NotificationContent.h"
#include "adapters/notifications/NotificationSound.h"

#include <string>

namespace ampora::desktopnotifications {
namespace {

Error offError() {
    return Error{"UserNotificationCenter", 1,
                 std::string("no notification center is open for ") + build::mainApplicationBundleIdentifier};
}

// Names from the freedesktop icon naming standard, which every icon theme provides.
const char* iconName(devices::DeviceKind kind) {
    switch (kind) {
    case devices::DeviceKind::mouse: return "input-mouse";
    case devices::DeviceKind::keyboard: return "input-keyboard";
    case devices::DeviceKind::headset: return "audio-headset";
    case devices::DeviceKind::gameController: return "input-gaming";
    case devices::DeviceKind::touchpad: return "input-touchpad";
    case devices::DeviceKind::speaker: return "audio-speakers";
    // A kind without a case of its own gets the battery icon, so the result is not null for any
    // value.
    default: return "battery";
    }
}

} // namespace


std::shared_ptr<UserNotificationCenter> UserNotificationCenter::shared() {
    // Made on first use under the static's once-only guard, and deliberately never destroyed.
    static const auto* instance = new std::shared_ptr<UserNotificationCenter>(
        withNotificationCenter(NotificationCenter::open(build::mainApplicationBundleIdentifier)));
    // Callers get a copy; the one on the heap keeps the use count above zero for the life of the
    // process.
    return *instance;
}

std::shared_ptr<UserNotificationCenter>
UserNotificationCenter::withNotificationCenter(std::shared_ptr<NotificationCenter> notificationCenter) {
    if (!notificationCenter)
        log::helperLog().error("cannot open a notification center for {}; low battery notifications are off",
                               build::mainApplicationBundleIdentifier);
    // The private constructor rules out make_shared. The service must be held by a shared_ptr all
    // the same, because addRequest calls shared_from_this, which throws without an owner.
    std::shared_ptr<UserNotificationCenter> service(new UserNotificationCenter(std::move(notificationCenter)));
    // Done here and not in the constructor, where no shared_ptr to the service exists yet to hand
    // over.
    if (service->notificationCenter) service->notificationCenter->setDelegate(service);
    return service;
}

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<NotificationCenter> notificationCenter)
    : notificationCenter(std::move(notificationCenter)) {}

void UserNotificationCenter::postLowBatteryNotification(const devices::Device& device, Completion completion) {
    log::helperLog().debug("posting low battery notification for device {}", device.identifier());
    if (!notificationCenter) { // notifications are off, as logged when the service was made
        if (completion) completion(offError());
        return;
    }

    NotificationContent content;
    content.setTitle("Low Battery on " + device.name());
    content.setSubtitle(std::to_string(device.batteryLevel()) + "% of battery remaining");
    content.setSound(NotificationSound::defaultSound());
    content.setIconName(iconName(device.kind()));
    content.setCategory("device");
    // The threshold itself is critical: a level of 5 gives urgency 2, a level of 6 gives 1.
    content.setUrgency(device.batteryLevel() <= criticalBatteryLevel ? 2 : 1);
    auto request = NotificationRequest::withIdentifier(device.identifier(), std::move(content), nullptr);

    // The device is only borrowed and the answer may come after this method has returned, so the
    // lambda owns a copy for its log line. The lambda also stands in for a completion that was not
    // given, since addRequest calls its own without testing it.
    addRequest(request, [device = devices::ConcreteDevice(device),
                         completion = std::move(completion)](std::optional<Error> error) {
        // addRequest has logged an error.
        if (!error)
            log::helperLog().info("succesfully sent low battery notification for device {}", device.identifier());
        if (completion) completion(std::move(error));
    });
}

void UserNotificationCenter::withdrawLowBatteryNotification(const std::string& deviceIdentifier) {
    if (!notificationCenter) return;
    log::helperLog().debug("withdrawing low battery notification for device {}", deviceIdentifier);
    // Posts use the device identifier as the request identifier, so it is enough to find the
    // notification.
    notificationCenter->withdrawRequests({deviceIdentifier});
}

// Exactly one path calls completion: no center, a failed check, a failed post or success. It must
// not be empty, as calling an empty std::function throws.
void UserNotificationCenter::addRequest(const NotificationRequest& request, Completion completion) {
    log::helperLog().debug("adding notification request {}", request.identifier());
    if (!notificationCenter) {
        completion(offError());
        return;
    }

    auto self = shared_from_this();
    // The request is captured by value: the caller's may be a local, as in
    // postLowBatteryNotification, and gone before the check is answered.
    notificationCenter->checkServer(
        notificationOptions, [self, request, completion](bool /*granted*/, std::optional<Error> error) {
            // Whether the user allows notifications is the center's business: only an error stops us.
            if (error) {
                log::helperLog().error("error requesting notification authorization: {}",
                                       error->localizedDescription);
                completion(error);
                return;
            }
            // Started only from the check's answer, so a request whose check failed is not posted.
            self->notificationCenter->postRequest(
                request, [self, request, completion](std::optional<Error> error) {
                    if (error) {
                        log::helperLog().error("error adding notification request: {}", error->localizedDescription);
                        completion(error);
                        return;
                    }
                    log::helperLog().debug("succesfully added notification request {}", request.identifier());
                    completion(std::nullopt);
                });
        });
}

void UserNotificationCenter::didReceiveNotificationResponse(NotificationCenter& /*center*/,
                                                            const NotificationResponse& response,
                                                            std::function<void()> completion) {
    log::helperLog().info("did receive notification response {}", response.description());
    completion();
}

void UserNotificationCenter::setNotificationServerAppearedHandler(std::function<void()> handler) {
    std::lock_guard lock(serverAppearedMutex_);
    // A call that copied the earlier handler just before this may still run it after the setter
    // has returned.
    serverAppeared_ = std::move(handler);
}

void UserNotificationCenter::notificationServerDidAppear(NotificationCenter& /*center*/) {
    std::function<void()> handler;
    {
        std::lock_guard lock(serverAppearedMutex_);
        // Copied under the lock and called after its release: the handler can then install another
        // one without deadlocking on this non-recursive mutex, and a replacement made meanwhile
        // does not destroy the function that is running.
        handler = serverAppeared_;
    }
    if (handler) handler();
}

} // namespace ampora::desktopnotifications
