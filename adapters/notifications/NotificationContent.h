#pragma once
// What a notification shows: filled in by its poster, then handed to a request.
//
// On the notification server the title is the summary and the subtitle the body; a body of our
// own, when there is one, follows the subtitle on a line of its own. A content without a sound
// is posted silently (hint "suppress-sound"). The icon is a name from the freedesktop icon naming
// standard (app_icon); the category and the urgency (0 low, 1 normal, 2 critical) go as the
// hints of those names, when set.
//
// A click on the notification itself is reported as the default action unless the content says
// otherwise; actions of its own are offered as buttons (in their order) and reported by their
// identifiers. A content that reports its dismissal answers with the dismiss action when the
// user closes it without choosing any. Where the server shows no buttons, a content with actions
// of its own may say in a line of its body how else to do what they do.
//
// Every text is plain: the body is escaped for the servers that read it as markup.
#include "adapters/notifications/NotificationSound.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ampora::desktopnotifications {

struct NotificationAction {
    std::string identifier;
    std::string title;
};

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

    const std::string& iconName() const { return iconName_; }
    void setIconName(std::string iconName) { iconName_ = std::move(iconName); }

    const std::string& category() const { return category_; }
    void setCategory(std::string category) { category_ = std::move(category); }

    const std::optional<uint8_t>& urgency() const { return urgency_; }
    void setUrgency(std::optional<uint8_t> urgency) { urgency_ = urgency; }

    const std::vector<NotificationAction>& actions() const { return actions_; }
    void setActions(std::vector<NotificationAction> actions) { actions_ = std::move(actions); }

    const std::string& withoutButtons() const { return withoutButtons_; }
    void setWithoutButtons(std::string text) { withoutButtons_ = std::move(text); }

    bool reportsClick() const { return reportsClick_; }
    void setReportsClick(bool reportsClick) { reportsClick_ = reportsClick; }

    bool reportsDismissal() const { return reportsDismissal_; }
    void setReportsDismissal(bool reportsDismissal) { reportsDismissal_ = reportsDismissal; }

private:
    std::string title_;
    std::string subtitle_;
    std::string body_;
    std::optional<NotificationSound> sound_;
    std::string iconName_;
    std::string category_;
    std::optional<uint8_t> urgency_;
    std::vector<NotificationAction> actions_;
    std::string withoutButtons_;
    bool reportsClick_ = true;
    bool reportsDismissal_ = false;
};

} // namespace ampora::desktopnotifications
