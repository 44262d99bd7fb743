#pragma once
// The usage-analytics and crash-reporting client.
#include <string>
#include <vector>

namespace ampora::analytics {

enum class Service { usageAnalytics, crashReporting };

// Starts the given services with the application secret. Returns at once; nothing it does can
// delay or break the caller.
void start(const std::string& appSecret, const std::vector<Service>& services);

} // namespace ampora::analytics
