#pragma once
// Blocking transfers, for the updater's worker queue only (never the main thread). They run in
// the transfer program (transfer::TransferProgram), which alone links libcurl: TLS is always
// verified; redirects are followed only to https://; every transfer is bounded in size and time,
// and so is the program that runs it.
#include "adapters/updater/feed/Feed.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ampora::updater {

struct FeedFetchResult {
    FeedParseResult parsed;
    std::optional<std::string> error; // a reason for people, when the feed could not be fetched
};

// Reads the update feed at url (already accepted by checkURL), at most feed::kMaxFeedBytes: the
// transfer program fetches and parses it, and hands over what parseFeed made of it.
FeedFetchResult fetchFeed(const std::string& url, std::chrono::seconds timeout);

// The longest a download may take, however large the archive: a feed cannot hold the updater
// (which starts no check while it installs) for longer than this.
inline constexpr std::chrono::hours kMaxDownloadTime{1};

// Writes url to file, which must be exactly expectedLength bytes long; none on success. The file
// is created here (it must not exist yet) and synced to disk before this returns. The download
// ends when it stalls and after at most kMaxDownloadTime.
std::optional<std::string> downloadToFile(const std::string& url, const std::filesystem::path& file,
                                          uint64_t expectedLength);

// Called once on the main thread before any worker runs a transfer.
void prepareTransfers();

} // namespace ampora::updater
