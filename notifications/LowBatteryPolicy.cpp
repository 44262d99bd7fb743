/*
 * Decides whether one device report leads to a low-battery post. checkLowBattery tests the
 * device's own state, then its stored entry, then the previous snapshot, and hands what passes to
 * notifyLowBatteryIfDue, which spaces posts by identifier. The map of last dates carries over
 * between calls and has no lock here, so calls must not overlap.
 */
#include "notifications/LowBatteryPolicy.h"

#include "platform/log/Log.h"
#include "platform/text/UnicodeString.h"

#include <cmath>

namespace ampora::notifications {

void LowBatteryPolicy::checkLowBattery(const devicekit::Device& device, const Entries& entries,
                                       const devicekit::DeviceList& previousDeviceSnapshot) {
    if (device.isCharging()) return;
    if (device.batteryLevel() > lowBatteryThreshold) return;

    auto stored = entries();
    if (stored.empty()) return;
    const devicekit::PreferenceEntry* entry = nullptr;
    for (auto& e : stored) {
        if (text::unicodeEqual(e.deviceIdentifier, device.preferenceIdentifier())) {
            entry = &e;
            break;
        }
    }
    if (!entry || !entry->notificationsEnabled) return;

    for (auto& previous : previousDeviceSnapshot) {
        if (text::unicodeEqual(previous->identifier(), device.identifier())) {
            // A previous level of 20 with 19 now goes on to the time check, while a previous 19
            // stops here. A device absent from the snapshot also goes on.
            if (previous->batteryLevel() < lowBatteryThreshold) return; // already low last time
            break;
        }
    }
    notifyLowBatteryIfDue(device);
}

void LowBatteryPolicy::notifyLowBatteryIfDue(const devicekit::Device& device) {
    std::string key = text::nfc(device.identifier());
    auto found = lastSentNotificationDatePerDevice_.find(key);
    clock::Date now = clock_.now();
    if (found != lastSentNotificationDatePerDevice_.end()) {
        // The sign is dropped, so a clock set back by 700 s counts as 700 s passed. Exactly 600
        // still holds the post back.
        double elapsed = std::fabs(clock::secondsBetween(found->second, now));
        if (!(elapsed > minimumNotificationInterval)) {
            log::helperLog().info("not notifying user of low battery for {} because last notification was {}s ago",
                                  device.identifier(), static_cast<long long>(elapsed));
            return;
        }
        found->second = now;
    } else {
        lastSentNotificationDatePerDevice_.emplace(std::move(key), now);
    }
    post_(device);
}

} // namespace ampora::notifications
