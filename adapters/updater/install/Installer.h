#pragma once
// The blocking steps of installing an update, for the updater's worker queue. Until
// swapInUpdate succeeds nothing outside a fresh staging folder beside the bundle is touched, so a
// failure anywhere before it leaves the installed bundle exactly as it was.
#include "adapters/updater/check/SoftwareUpdater.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ampora::updater {

struct PreparedUpdate {
    std::filesystem::path bundle;     // the installed bundle that is replaced
    std::filesystem::path staging;    // work folder beside it: the download and the unpacked archive
    std::filesystem::path newBundle;  // the unpacked, verified bundle inside staging
    std::filesystem::path oldBundle;  // where the replaced bundle is once swapped in
};

// Downloads item's archive beside the bundle at bundlePath, checks its length and its Ed25519
// signature against the public key in that bundle's Info.plist, unpacks it and checks the
// result. On failure the staging folder is gone again and why says what went wrong.
std::optional<PreparedUpdate> prepareUpdate(const std::filesystem::path& bundlePath, const UpdateItem& item,
                                            std::string& why);

// Puts the new bundle in the installed one's place with renames (an atomic exchange where the
// file system has one); on failure the installed bundle is where it was.
std::optional<std::string> swapInUpdate(PreparedUpdate& update);
// Undoes swapInUpdate.
std::optional<std::string> swapBackUpdate(PreparedUpdate& update);

// Starts the executable of the bundle at bundlePath outside this process: as a transient service
// of the user's service manager (systemd-run --user), so that it runs with the manager's defaults
// and not in this process's unit, sandbox included; where no user manager answers, directly, in
// a session of its own, except from the agent's own unit (runsAsAgentUnit), where that fails: the
// program would stay in the unit and be stopped with it.
std::optional<std::string> launchBundle(const std::filesystem::path& bundlePath);
// Tests: the program that starts transient services, in place of /usr/bin/systemd-run.
void setServiceLauncherForTesting(const std::filesystem::path& program);

// How long the running application has to end on its own before an update replaces its bundle.
inline constexpr std::chrono::seconds kApplicationEndGrace{5};
// Ends the oldest running program of the bundle at bundlePath: asks it to end (SIGTERM) so that
// it can save its work, and kills it once grace has passed. Blocks up to grace and a second.
// True when one was running (it is ended, or could not be and that is logged).
bool endRunningApplication(const std::filesystem::path& bundlePath, std::chrono::milliseconds grace);

// Removes the staging folder (and with it the replaced bundle).
void removeStaging(const PreparedUpdate& update);
// Removes staging folders that an interrupted install left beside the bundle.
void removeLeftoverStaging(const std::filesystem::path& bundlePath);

} // namespace ampora::updater
