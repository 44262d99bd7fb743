#pragma once
// When the update feed was last read, kept in a small file of the agent's state folder so that
// the once-a-minute rule outlives the process: an agent that crashes and is started again at
// once does not read the feed at every start.
#include <chrono>
#include <filesystem>
#include <optional>

namespace ampora::updater {

using WallTime = std::chrono::system_clock::time_point;

// ${XDG_STATE_HOME:-~/.local/state}/<agent bundle identifier>/update-feed-read; empty when there is
// no home folder.
std::filesystem::path defaultFeedReadRecord();

// The time the record holds. None when there is no record, and, with a log line, when it is not
// one (not a regular file, larger than a record, not a number of seconds) or is later than now
// (the clock was set back, or the file was written by hand): an unusable record never stops a read.
std::optional<WallTime> readFeedReadTime(const std::filesystem::path& record, WallTime now);

// Replaces the record with when, atomically (a temporary file beside it, synced, renamed), the
// folder made (owner only) when missing. False, logged, when it cannot.
bool writeFeedReadTime(const std::filesystem::path& record, WallTime when);

} // namespace ampora::updater
