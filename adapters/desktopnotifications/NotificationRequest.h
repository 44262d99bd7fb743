#pragma once
// A notification to show, under an identifier chosen by its poster: a request whose identifier
// was shown before takes the place of that notification.
//
// On the notification server the title is the summary and the subtitle the body. A content
// without a sound is shown silently (hint "suppress-sound"); the default sound is no hint at all,
// so the server plays its own. The icon is a name from the freedesktop icon naming standard
// (app_icon); the category and the urgency (0 low, 1 normal, 2 critical) go as the hints of
// those names, when set. The actions are sent in their order, each key with its label: the key
// "default" stands for a click on the notification itself. Where the server shows no buttons, a
// content with actions of its own may say in a line of its body how else to do what they do.
//
// Every text is plain: the body is escaped for the servers that read it as markup.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ampora::desktopnotifications {

// The action a server reports for a click on the notification itself.
inline constexpr const char* kDefaultAction = "default";

enum class NotificationSound { defaultSound };

struct NotificationAction {
    std::string key;
    std::string label;
};

struct NotificationContent {
    std::string title;
    std::string subtitle;
    std::optional<NotificationSound> sound;
    std::string iconName;
    std::string category;
    std::optional<uint8_t> urgency;
    std::vector<NotificationAction> actions;
    std::string withoutButtons;

    // Whether it offers actions of its own, beside a click on it.
    bool hasOwnActions() const {
        for (auto& action : actions)
            if (action.key != kDefaultAction) return true;
        return false;
    }
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
    // Its number on the server outlives the process (the state folder), so that the next agent
    // replaces or withdraws it: the low-battery warnings, which stay on screen when the agent stops.
    bool keptAcrossRestarts = false;
};

} // namespace ampora::desktopnotifications
