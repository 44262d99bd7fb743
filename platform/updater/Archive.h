#pragma once
// Update archives: a .tar.xz holding exactly one top-level folder, the new bundle
// ("Ampora.app/..."). Unpacked with the system's tar, started directly with a fixed argument
// vector and a fixed environment (never through a shell); members are checked before anything
// is written and the unpacked tree again afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ampora::updater {

struct ToolResult {
    bool started = false;
    int exitStatus = -1; // the exit code, or -1 when it did not exit normally
    std::string output;  // standard output, at most 4 MiB kept
    std::string errors;  // standard error, at most 64 KiB kept
};

// Runs argv[0] (an absolute path) with argv, environment PATH=/usr/bin:/bin and LC_ALL=C.UTF-8 only,
// standard input /dev/null; waits for it. Blocking: never on the main thread.
ToolResult runTool(const std::vector<std::string>& argv);

// The reason a member name (as tar lists it) is refused, or none when it is acceptable: no
// absolute paths, no "..", nothing unusual, and under topLevel (set by the first member).
std::optional<std::string> refusedMemberName(const std::string& name, std::string& topLevel);

// Unpacks archive into the empty folder staging. Returns the path of the bundle folder it holds,
// or none with the reason in why.
std::optional<std::filesystem::path> unpackArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& staging, std::string& why);

// The system's tar.
std::string tarPath();

} // namespace ampora::updater
