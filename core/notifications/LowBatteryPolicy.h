#pragma once
// When a device's low battery is worth telling the user: not charging, at 20 percent or less,
// its preference entry allows it, it was not already low and draining at the previous report,
// and no notification for its identifier went out in the last 600 seconds.
//
// A device that was charging at the previous report was not "already low" whatever its level:
// nothing is posted while it charges, so one taken off the charger below the threshold is told
// (the interval still holds).
//
// A device whose level is unknown (it gave no reading) is never told and its level withdraws
// nothing; a warning that stood before such a reading is not raised again after it.
//
// A device whose kind became known at this report, turning its switch on by the kind's default
// (UPower learns some batteries' kinds late), is checked as if it had been absent from the previous
// report: had its kind been known from the start, it would have been told then.
//
// A warning stops holding, and is withdrawn, when its device charges, leaves, or is back above
// the threshold (Bluetooth batteries never say they charge).
//
// A post that finds no notification server (at login the agent may start before it) does not
// count: its time is taken back, and the device is owed a notification. When a server appears,
// each owed device that is still low, not charging and allowed by its entry is notified once.
//
// Used on one queue only (the device observer's): every operation, the hand-backs included.
#include "base/clock/Clock.h"
#include "core/devices/Device.h"
#include "core/preferences/PreferenceEntry.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ampora::notifications {

class LowBatteryPolicy {
public:
    static constexpr uint16_t lowBatteryThreshold = 20;
    static constexpr double minimumNotificationInterval = 600.0;

    // What the policy recorded for one post; given back by postFoundNoServer.
    struct Posting {
        std::string key;                   // the composed form of the device identifier
        clock::Date at;                    // the time stored for the post
        std::optional<clock::Date> before; // the time it replaced, if any
    };

    using Post = std::function<void(const devices::Device&, Posting)>;
    using Entries = std::function<std::vector<preferences::PreferenceEntry>()>;

    LowBatteryPolicy(const clock::Clock& clock, Post post) : clock_(clock), post_(std::move(post)) {}

    // entries is read only when the device is low and not charging. switchedOnByKind: the device's
    // kind became known at this report and turned its switch on; it is checked as if new.
    void checkLowBattery(const devices::Device& device, const Entries& entries,
                         const devices::DeviceList& previousDeviceSnapshot, bool switchedOnByKind = false);
    void notifyLowBatteryIfDue(const devices::Device& device);

    // The post found no notification server. Its stored time goes back to the one before
    // (unless a later post has replaced it), and the device is owed a notification.
    void postFoundNoServer(const Posting& posting);
    // The devices told of their low battery that now charge, are back above the threshold (an
    // unknown level is no reading) or are no longer among devices: their notifications are stale. Gives their identifiers and forgets them, so each is given once.
    std::vector<std::string> staleNotifications(const devices::DeviceList& devices);
    // Warnings an earlier run left on screen, by device identifier: taken as posted, so that each
    // is among the stale ones once it no longer holds (the interval does not count them).
    void adoptStandingNotifications(const std::vector<std::string>& identifiers);

    // A notification server has appeared; devices is the current list.
    void notificationServerAppeared(const devices::DeviceList& devices, const Entries& entries);

    // Keyed by the composed form of the device identifier.
    const std::map<std::string, clock::Date>& lastSentNotificationDatePerDevice() const {
        return lastSentNotificationDatePerDevice_;
    }

    // Whether the entries allow notifications for device: the first entry under its preference
    // identifier says; none, no.
    static bool entryAllows(const devices::Device& device, const std::vector<preferences::PreferenceEntry>& entries);

private:
    // Not charging, low (a reading, not an unknown level), and its entry allows notifications.
    bool isLowAndAllowed(const devices::Device& device, const Entries& entries) const;
    // Whether device was already low and draining at the previous report (absent: no).
    bool wasAlreadyLow(const devices::Device& device, const devices::DeviceList& previousDeviceSnapshot) const;

    const clock::Clock& clock_;
    Post post_;
    std::map<std::string, clock::Date> lastSentNotificationDatePerDevice_;
    std::set<std::string> owedForWantOfServer_; // composed identifiers
    // The devices posted for and not seen charging or gone since: composed identifier -> identifier.
    std::map<std::string, std::string> posted_;
};

} // namespace ampora::notifications
