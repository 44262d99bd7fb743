/*
 * Decides, device by device, when a low battery is posted and when its warning is withdrawn. A
 * report enters through checkLowBattery, whose tests of the present and previous state lead to
 * notifyLowBatteryIfDue; that applies the interval, records the post and hands it to the callback.
 * A post that found no server comes back through postFoundNoServer, which turns the record into a
 * debt that notificationServerAppeared takes up. Times sent, debts and standing warnings are all
 * keyed by the NFC form of the identifier, so two spellings of one identifier share their state.
 */
#include "core/notifications/LowBatteryPolicy.h"

#include "base/log/Log.h"
#include "base/text/UnicodeString.h"

#include <algorithm>
#include <cmath>

namespace ampora::notifications {

namespace {

bool isUnknownLevel(const devices::Device& device) {
    return device.batteryLevelKind() == devices::BatteryLevelKind::unknown;
}

} // namespace

bool LowBatteryPolicy::entryAllows(const devices::Device& device,
                                   const std::vector<preferences::PreferenceEntry>& entries) {
    for (auto& e : entries)
        if (text::unicodeEqual(e.deviceIdentifier, device.preferenceIdentifier())) return e.notificationsEnabled;
    return false;
}

bool LowBatteryPolicy::isLowAndAllowed(const devices::Device& device, const Entries& entries) const {
    if (device.isCharging()) return false;
    if (isUnknownLevel(device) || device.batteryLevel() > lowBatteryThreshold) return false;
    return entryAllows(device, entries());
}

bool LowBatteryPolicy::wasAlreadyLow(const devices::Device& device,
                                     const devices::DeviceList& previousDeviceSnapshot) const {
    for (auto& previous : previousDeviceSnapshot) {
        if (!text::unicodeEqual(previous->identifier(), device.identifier())) continue;
        // An unknown level says nothing: a warning that stood through it is not raised again.
        if (isUnknownLevel(*previous)) return posted_.count(text::nfc(device.identifier())) > 0;
        // Low and draining last time: told then, or held back by the interval then.
        return previous->batteryLevel() < lowBatteryThreshold && !previous->isCharging();
    }
    return false;
}

void LowBatteryPolicy::checkLowBattery(const devices::Device& device, const Entries& entries,
                                       const devices::DeviceList& previousDeviceSnapshot, bool switchedOnByKind) {
    if (!isLowAndAllowed(device, entries)) return;
    // switchedOnByKind skips the history alone: the device must still be low and allowed, and the
    // interval is still applied below.
    if (!switchedOnByKind && wasAlreadyLow(device, previousDeviceSnapshot)) return;
    notifyLowBatteryIfDue(device);
}

void LowBatteryPolicy::notifyLowBatteryIfDue(const devices::Device& device) {
    std::string key = text::nfc(device.identifier());
    auto found = lastSentNotificationDatePerDevice_.find(key);
    clock::Date now = clock_.now();
    std::optional<clock::Date> before;
    if (found != lastSentNotificationDatePerDevice_.end()) {
        // The distance counts in either direction: a clock set back by an hour gives 3600, so the
        // device is not silenced until the old time comes round again. Exactly 600 seconds is
        // still too soon.
        double elapsed = std::fabs(clock::secondsBetween(found->second, now));
        if (!(elapsed > minimumNotificationInterval)) {
            log::helperLog().info("not notifying user of low battery for {} because last notification was {}s ago",
                                  device.identifier(), static_cast<long long>(elapsed));
            return;
        }
        before = found->second;
        found->second = now;
    } else {
        lastSentNotificationDatePerDevice_.emplace(key, now);
    }
    // All records are made before post_ runs, so that a callback calling postFoundNoServer at once
    // finds its time stored, and the debt it adds is not erased here. key is moved away last,
    // after its final use.
    owedForWantOfServer_.erase(key);
    posted_[key] = device.identifier();
    post_(device, Posting{std::move(key), now, before});
}

void LowBatteryPolicy::postFoundNoServer(const Posting& posting) {
    auto found = lastSentNotificationDatePerDevice_.find(posting.key);
    // A later post has taken its place: what becomes of that one decides.
    if (found == lastSentNotificationDatePerDevice_.end() || found->second != posting.at) return;
    // With a post at 1000 that replaced one at 100, the time returns to 100; a server appearing at
    // 1005 then finds 905 seconds elapsed, and the interval does not block the owed notification.
    if (posting.before)
        found->second = *posting.before;
    else
        lastSentNotificationDatePerDevice_.erase(found);
    owedForWantOfServer_.insert(posting.key);
}

void LowBatteryPolicy::adoptStandingNotifications(const std::vector<std::string>& identifiers) {
    // emplace leaves a warning already recorded under the same key as it is.
    for (auto& identifier : identifiers) posted_.emplace(text::nfc(identifier), identifier);
}

std::vector<std::string> LowBatteryPolicy::staleNotifications(const devices::DeviceList& devices) {
    std::vector<std::string> stale;
    for (auto it = posted_.begin(); it != posted_.end();) {
        auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& device) { return text::nfc(device->identifier()) == it->first; });
        // The bound matches isLowAndAllowed: 20 still holds, 21 does not. The preference entry is
        // not consulted, so switching a device's notifications off does not make its warning
        // stale.
        const bool holds = found != devices.end() && !(*found)->isCharging() &&
                           (isUnknownLevel(**found) || (*found)->batteryLevel() <= lowBatteryThreshold);
        if (!holds) {
            stale.push_back(it->second);
            it = posted_.erase(it);
        } else {
            ++it;
        }
    }
    return stale;
}

void LowBatteryPolicy::notificationServerAppeared(const devices::DeviceList& devices, const Entries& entries) {
    if (owedForWantOfServer_.empty()) return;
    // The debts are taken out first because notifyLowBatteryIfDue erases from the member and a
    // post that fails again may add to it. An owed device that is absent, charging or no longer
    // low loses its debt here.
    auto owed = std::move(owedForWantOfServer_);
    owedForWantOfServer_.clear();
    for (auto& device : devices)
        if (owed.count(text::nfc(device->identifier())) && isLowAndAllowed(*device, entries))
            notifyLowBatteryIfDue(*device);
}

} // namespace ampora::notifications
