#pragma once
// What a notification shows: filled in by its poster, then handed to a request.
//
// On the notification server the title is the summary and the subtitle the body; a body of our
// own, when there is one, follows the subtitle on a line of its own. A content without a sound
// is posted silently (hint "suppress-sound").
#include "platform/usernotifications/NotificationSound.h"

#include <optional>
#include <string>

namespace ampora::usernotifications {

class NotificationContent {
public:
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }

    const std::string& subtitle() const { return subtitle_; }
    void setSubtitle(std::string subtitle) { subtitle_ = std::move(subtitle); }

    const std::string& body() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }

    const std::optional<NotificationSound>& sound() const { return sound_; }
    void setSound(std::optional<NotificationSound> sound) { sound_ = std::move(sound); }

private:
    std::string title_;
    std::string subtitle_;
    std::string body_;
    std::optional<NotificationSound> sound_;
};

} // namespace ampora::usernotifications
