#pragma once
// Blocking transfers, for the updater's worker queue only (never the main thread). They run in
// the transfer program (transfer::TransferProgram), which alone links libcurl: TLS is always
// verified; redirects are followed only to https://; every transfer is bounded in size and time,
// and so is the program that runs it.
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

// The longest a download may take, however large the archive: a feed cannot hold the updater
// (which starts no check while it installs) for longer than this.
inline constexpr std::chrono::hours maxDownloadTime{1};

// Writes url to file, which must be exactly expectedLength bytes long; none on success. The file
// is created here (it must not exist yet) and synced to disk before this returns. The download
// ends when it stalls and after at most maxDownloadTime.
std::optional<std::string> downloadToFile(const std::string& url, const std::filesystem::path& file,
                                          uint64_t expectedLength);

// Called once on the main thread before any worker runs a transfer.
void prepareTransfers();

} // namespace ampora::updater
