#pragma once
// When a device's low battery is worth telling the user: not charging, at 20 percent or less,
// its preference entry allows it, it was not already below 20 percent at the previous report,
// and no notification for its identifier went out in the last 600 seconds.
#include "platform/clock/Clock.h"
#include "platform/devicekit/Device.h"
#include "platform/devicekit/PreferenceEntry.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ampora::notifications {

class LowBatteryPolicy {
public:
    static constexpr uint16_t lowBatteryThreshold = 20;
    static constexpr double minimumNotificationInterval = 600.0;

    using Post = std::function<void(const devicekit::Device&)>;
    using Entries = std::function<std::vector<devicekit::PreferenceEntry>()>;

    LowBatteryPolicy(const clock::Clock& clock, Post post) : clock_(clock), post_(std::move(post)) {}

    // entries is read only when the device is low and not charging.
    void checkLowBattery(const devicekit::Device& device, const Entries& entries,
                         const devicekit::DeviceList& previousDeviceSnapshot);
    void notifyLowBatteryIfDue(const devicekit::Device& device);

    // Keyed by the composed form of the device identifier.
    const std::map<std::string, clock::Date>& lastSentNotificationDatePerDevice() const {
        return lastSentNotificationDatePerDevice_;
    }

private:
    const clock::Clock& clock_;
    Post post_;
    std::map<std::string, clock::Date> lastSentNotificationDatePerDevice_;
};

} // namespace ampora::notifications
