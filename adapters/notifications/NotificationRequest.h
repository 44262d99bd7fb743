#pragma once
// A notification to deliver, under an identifier chosen by its poster. A request whose
// identifier was posted before takes the place of that earlier notification.
#include "adapters/notifications/NotificationContent.h"

#include <cstddef>
#include <string>

namespace ampora::desktopnotifications {

class NotificationRequest {
public:
    // Notifications are delivered as soon as they are added: there are no triggers here, so the
    // only trigger a request can have is none.
    static NotificationRequest withIdentifier(std::string identifier, NotificationContent content,
                                                     std::nullptr_t trigger) {
        (void)trigger;
        return NotificationRequest(std::move(identifier), std::move(content));
    }

    const std::string& identifier() const { return identifier_; }
    const NotificationContent& content() const { return content_; }

private:
    NotificationRequest(std::string identifier, NotificationContent content)
        : identifier_(std::move(identifier)), content_(std::move(content)) {}

    std::string identifier_;
    NotificationContent content_;
};

} // namespace ampora::desktopnotifications
