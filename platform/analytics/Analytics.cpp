/*
 * Starting analytics does nothing here: both arguments are ignored.
 */
#include "platform/analytics/Analytics.h"

namespace ampora::analytics {

void start(const std::string&, const std::vector<Service>&) {}

} // namespace ampora::analytics
