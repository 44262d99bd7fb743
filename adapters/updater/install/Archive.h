#pragma once
// Update archives: a .tar.xz holding exactly one top-level folder, the new bundle
// ("Ampora.app/..."). Unpacked with the system's tar, started directly with a fixed argument
// vector and a fixed environment (never through a shell); members are checked before anything
// is written and the unpacked tree again afterwards.
#include "adapters/process/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ampora::updater {

// Runs argv[0] (an absolute path) with argv, environment PATH=/usr/bin:/bin and LC_ALL=C.UTF-8 only,
// standard input /dev/null; waits for it, at most timeLimit (then it is killed). At most 4 MiB of
// output (more ends the tool) and 64 KiB of errors are kept. Blocking: never on the main thread.
process::ChildProcess::Result runTool(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeLimit = std::chrono::minutes(5));

// What an archive may unpack to: the sum of its members' sizes, as its listing declares them.
// Also never more than the free space beside the bundle.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{4} << 30;
// Tests: a smaller bound (0 restores kMaxUnpackedBytes).
void setMaxUnpackedBytesForTesting(uint64_t bytes);

// The reason a member name (as tar lists it) is refused, or none when it is acceptable: no
// absolute paths, no "..", nothing unusual, and under topLevel (set by the first member).
std::optional<std::string> refusedMemberName(const std::string& name, std::string& topLevel);

// Unpacks archive into the empty folder staging, refusing one whose members would unpack to more
// than the bound above. Returns the path of the bundle folder it holds, or none with the reason in
// why. The unpacked tree holds only folders, regular files without set-id bits, and symbolic
// links that, followed through the tree as the system would, stay inside the bundle.
std::optional<std::filesystem::path> unpackArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& staging, std::string& why);

// The system's tar.
std::string tarPath();

} // namespace ampora::updater
