/*
 * Turns a device's battery state into a desktop notification and hands it to the shared
 * NotificationClient, or takes it back. A post builds the content, then goes through addRequest,
 * which first asks the client whether a server answers and only then has it show the request; the
 * outcome travels back through the nested completions to the poster. The device identifier doubles
 * as the request identifier, which ties a post, its later replacement and its withdrawal together.
 * Without a client the service still exists, but posts end in an error and withdrawals do nothing.
 */
#include "adapters/desktopnotifications/UserNotificationCenter.h"

#include "BuildSettings.h"
#include "base/i18n/Translation.h"
#include "base/log/Log.h"

#include <fmt/core.h>

#include <string>

namespace ampora::desktopnotifications {
namespace {

// The answer to a post when the service holds no client. Its domain and code are the service's
// own, so it does not read as a D-Bus error from the client.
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
    // A kind without an icon of its own still gets one, the plain battery.
    default: return "battery";
    }
}

// What the notification says of the level: the percentage the device measured, or, for a device
// that gives only a coarse level, that level in words (its number is a stand-in the device never
// gave). An unknown level is never posted (the policy holds it back); it reads as such.
std::string levelText(const devices::Device& device) {
    using devices::BatteryLevelKind;
    switch (device.batteryLevelKind()) {
    case BatteryLevelKind::percentage:
        // The level fills the placeholder after translation is looked up by the whole pattern: 15
        // reads "15% of battery remaining" in the untranslated text.
        return i18n::trFormat("{}% of battery remaining", device.batteryLevel());
    case BatteryLevelKind::critical: return i18n::tr("Battery level is critical");
    case BatteryLevelKind::low: return i18n::tr("Battery level is low");
    case BatteryLevelKind::normal: return i18n::tr("Battery level is normal");
    case BatteryLevelKind::high: return i18n::tr("Battery level is high");
    case BatteryLevelKind::full: return i18n::tr("Battery is full");
    case BatteryLevelKind::unknown: break;
    }
    return i18n::tr("Battery level is unknown");
}

// Decides the urgency. A measured percentage is critical up to and including
// kCriticalBatteryLevel; a coarse level is judged by its kind alone, because its number was not
// measured. So coarse "critical" is true, while coarse "low" and an unknown level are false.
bool isCritical(const devices::Device& device) {
    if (device.batteryLevelKind() == devices::BatteryLevelKind::percentage)
        return device.batteryLevel() <= UserNotificationCenter::kCriticalBatteryLevel;
    return device.batteryLevelKind() == devices::BatteryLevelKind::critical;
}

} // namespace

// Accepts a null client and logs that once here. The result must be owned by a shared_ptr, since
// addRequest calls shared_from_this().
std::shared_ptr<UserNotificationCenter>
UserNotificationCenter::withNotificationCenter(std::shared_ptr<NotificationClient> notificationCenter) {
    if (!notificationCenter)
        log::helperLog().error("cannot open a notification center for {}; low battery notifications are off",
                               build::mainApplicationBundleIdentifier);
    return std::shared_ptr<UserNotificationCenter>(new UserNotificationCenter(std::move(notificationCenter)));
}

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<NotificationClient> notificationCenter)
    : notificationCenter(std::move(notificationCenter)) {}

// The completion may be empty. With a client it runs later, on the connection's queue; without one
// it runs on the caller's thread before this returns.
void UserNotificationCenter::postLowBatteryNotification(const devices::Device& device, Completion completion) {
    log::helperLog().debug("posting low battery notification for device {}", device.identifier());
    if (!notificationCenter) { // notifications are off, as logged when the service was made
        if (completion) completion(offError());
        return;
    }

    NotificationContent content;
    content.title = i18n::trFormat("Low Battery on {}", device.name());
    content.subtitle = levelText(device);
    content.sound = NotificationSound::defaultSound;
    content.iconName = iconName(device.kind());
    content.category = "device";
    content.urgency = isCritical(device) ? 2 : 1;
    // hasOwnActions() skips this key, so the request does not count as one with buttons that must
    // stay until answered.
    content.actions = {{kDefaultAction, ""}}; // a click on it is reported
    // A second post for the same device replaces the first. The final true keeps the server's
    // number for it across restarts.
    NotificationRequest request{device.identifier(), std::move(content), true};

    // The completion outlives this call, so it holds a ConcreteDevice made from the device instead
    // of the caller's reference.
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
    notificationCenter->withdraw(deviceIdentifier);
}

// The completion is called unchecked and so must not be empty; the poster's wrapper satisfies this
// even when its own completion is empty.
void UserNotificationCenter::addRequest(const NotificationRequest& request, Completion completion) {
    log::helperLog().debug("adding notification request {}", request.identifier);
    if (!notificationCenter) {
        completion(offError());
        return;
    }

    // The strong reference keeps the service alive until the check and the show have both been
    // answered.
    auto self = shared_from_this();
    notificationCenter->checkServer([self, request, completion](std::optional<Error> error) {
        if (error) {
            log::helperLog().error("error requesting notification authorization: {}", error->localizedDescription);
            completion(error);
            return;
        }
        // The answer handler can wait as long as the notification is on screen. A strong reference
        // there would keep the service alive all that time, and the service in turn holds the
        // client.
        std::weak_ptr<UserNotificationCenter> weak = self;
        self->notificationCenter->show(
            request,
            [self, identifier = request.identifier, completion](std::optional<Error> error) {
                if (error) {
                    log::helperLog().error("error adding notification request: {}", error->localizedDescription);
                    completion(error);
                    return;
                }
                log::helperLog().debug("succesfully added notification request {}", identifier);
                completion(std::nullopt);
            },
            [weak, identifier = request.identifier](const std::string& actionKey) {
                if (actionKey.empty()) return; // closed: no response
                // An answer that comes after the service is gone is dropped.
                if (auto service = weak.lock()) service->didReceiveNotificationResponse(identifier, actionKey);
            });
    });
}

void UserNotificationCenter::didReceiveNotificationResponse(const std::string& requestIdentifier,
                                                            const std::string& actionKey) {
    log::helperLog().info("did receive notification response <notification response {} for request {}>", actionKey,
                          requestIdentifier);
}

void UserNotificationCenter::setNotificationServerAppearedHandler(std::function<void()> handler) {
    // Without a client the handler is discarded and never runs.
    if (notificationCenter) notificationCenter->setServerAppearedHandler(std::move(handler));
}

} // namespace ampora::desktopnotifications
