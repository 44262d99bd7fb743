#pragma once
// What a notification center is asked to allow. The raw values are the bit positions the main
// application's notification settings use, so a set can be logged and compared as one number.
#include <cstdint>

namespace ampora::desktopnotifications {

enum class NotificationOptions : uint64_t {
    none = 0,
    alert = 1u << 2,                           // 4: the notification may be shown
    providesAppNotificationSettings = 1u << 5, // 32: the application has its own notification settings
};

constexpr uint64_t rawValue(NotificationOptions options) { return static_cast<uint64_t>(options); }

constexpr NotificationOptions operator|(NotificationOptions a, NotificationOptions b) {
    return static_cast<NotificationOptions>(rawValue(a) | rawValue(b));
}

} // namespace ampora::desktopnotifications
