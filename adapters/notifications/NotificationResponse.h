#pragma once
// The user's answer to a delivered notification: which action, on the notification of which
// request. Clicking the notification itself is the default action.
#include <string>

namespace ampora::desktopnotifications {

class NotificationResponse {
public:
    // The action key a notification server reports for a click on the notification itself.
    static constexpr const char* defaultActionIdentifier = "default";
    // Reported for a notification closed without an action, when its content asks for it.
    static constexpr const char* dismissActionIdentifier = "com.ampora.dismiss";

    NotificationResponse(std::string requestIdentifier, std::string actionIdentifier)
        : requestIdentifier_(std::move(requestIdentifier)), actionIdentifier_(std::move(actionIdentifier)) {}

    const std::string& requestIdentifier() const { return requestIdentifier_; }
    const std::string& actionIdentifier() const { return actionIdentifier_; }

    // For log lines: "<notification response default for request X>".
    std::string description() const;

private:
    std::string requestIdentifier_;
    std::string actionIdentifier_;
};

} // namespace ampora::desktopnotifications
