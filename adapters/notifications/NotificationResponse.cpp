/*
 * Renders a response as one log line, with the action ahead of the request it answers.
 */
#include "adapters/notifications/NotificationResponse.h"

#include <fmt/core.h>

namespace ampora::desktopnotifications {

std::string NotificationResponse::description() const {
    return fmt::format("<notification response {} for request {}>", actionIdentifier_, requestIdentifier_);
}

} // namespace ampora::desktopnotifications
