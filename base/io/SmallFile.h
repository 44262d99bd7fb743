#pragma once
// The agent's small files of its own (its state folder's records): read whole with a bound, and
// replaced whole, atomically.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ampora::io {

struct SmallFileRead {
    std::optional<std::string> text; // none when it could not be read
    int error = 0;                   // then: ENOENT (no such file), EFBIG (not a regular file of at most the bound) or errno
};

// The file's bytes when it is a regular file of at most maxBytes. Opened without following a link
// and without blocking on a FIFO: the folder's files are the agent's own.
SmallFileRead readSmallFile(const std::filesystem::path& file, size_t maxBytes);

// Replaces file with data, atomically (a temporary file beside it, synced, renamed), the folder
// made (owner only) when missing. Empty when done, else what failed.
std::string replaceSmallFile(const std::filesystem::path& file, std::string_view data);

} // namespace ampora::io
