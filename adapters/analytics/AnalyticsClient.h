#pragma once
// The analytics client's parts: where it keeps its data, the crash reporter, the spool of
// events and reports waiting to be sent, and the sender. analytics::start wires them up with the
// build's settings; tests use startWithConfiguration to point them elsewhere (a temporary state
// folder, a loopback ingestion server).
#include "adapters/analytics/Analytics.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::analytics {

struct Configuration {
    std::string ingestionURL;               // https://, or http:// to a loopback host
    std::filesystem::path stateDirectory;   // crashes/ and events/ live here
    std::string appVersion;
    std::string bundleIdentifier;
    std::string osDescription;
    // The user's home folders ($HOME and the account's): replaced with ~ in all that is sent.
    std::vector<std::string> homeFolders;
    size_t maxSpoolBytes = 1024 * 1024;     // all spooled files together
    size_t maxSpoolFiles = 200;
    std::chrono::hours maxSpoolAge{24 * 30};
};

// The build's settings and this system's description.
Configuration defaultConfiguration();

// What one round of sending did.
struct SendSummary {
    size_t sent = 0;
    size_t kept = 0; // still spooled for the next start
};

// Starts services under configuration; returns at once. done, when given, runs on the worker
// thread once its round of sending is over. The spool of a service not started is emptied
// unsent: with no services at all (the user said no) nothing is written, sent or kept.
void startWithConfiguration(const std::string& appSecret, const std::vector<Service>& services,
                            const Configuration& configuration, std::function<void(const SendSummary&)> done = {});

// Crash reporting: installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write
// a report into crashDirectory (created here, mode 0700) and then die of the same signal.
bool installCrashHandlers(const std::filesystem::path& crashDirectory, const std::string& appVersion);

// Spool pieces.
std::string startEventJSON(const Configuration& configuration, std::time_t when);
std::string crashEventJSON(const Configuration& configuration, const std::string& report);
// Removes spooled files older than maxAge, then the oldest until the rest fit the limits.
void pruneSpool(const std::vector<std::filesystem::path>& folders, const Configuration& configuration);
// text with each of homeFolders, where it is a whole path component, replaced with ~.
std::string withoutHomeFolders(std::string text, const std::vector<std::string>& homeFolders);
// A description of the running system: "<PRETTY_NAME>; Linux <release>".
std::string systemDescription();

} // namespace ampora::analytics
