#pragma once
// The sound a notification is presented with.
namespace ampora::desktopnotifications {

class NotificationSound {
public:
    // The notification server's own default sound. A notification with this sound names no sound
    // at all (no "sound-file", "sound-name" or "suppress-sound" hint), which is how a server is
    // told to play whatever it plays by default.
    static NotificationSound defaultSound() { return NotificationSound(); }

    bool operator==(const NotificationSound&) const = default;

private:
    NotificationSound() = default;
};

} // namespace ampora::desktopnotifications
