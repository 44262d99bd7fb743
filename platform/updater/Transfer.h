#pragma once
// Blocking transfers with libcurl, for the updater's worker queue only (never the main thread).
// TLS is always verified; redirects are followed only to https://; every transfer is bounded in
// size and time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ampora::updater {

struct FetchResult {
    std::string body;
    std::optional<std::string> error; // a reason for people, when the fetch failed
};

// Reads url (already accepted by checkURL) into memory; more than maxBytes is an error.
FetchResult fetchToMemory(const std::string& url, size_t maxBytes, std::chrono::seconds timeout);

// Writes url to file, which must be exactly expectedLength bytes long; none on success.
std::optional<std::string> downloadToFile(const std::string& url, const std::filesystem::path& file,
                                          uint64_t expectedLength);

// Called once on the main thread before any worker uses libcurl.
void prepareTransfers();

} // namespace ampora::updater
