#pragma once
// The update feed as the agent holds it: its items and the choice among them. Reading the
// document is the transfer program's (parse/FeedParser.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::updater {

// One update offered by the feed.
struct UpdateItem {
    std::string version;        // build version, compared with CFBundleVersion
    std::string displayVersion; // shown to the user
    std::string releaseNotesURL;
    std::string minimumSystemVersion;
    std::string archiveURL;
    uint64_t archiveLength = 0;
    std::string edSignature; // base64 Ed25519 signature of the archive

    bool operator==(const UpdateItem&) const = default;
};

struct Feed {
    std::vector<UpdateItem> items;    // the valid items, in document order
    std::vector<std::string> skipped; // one line per item that was left out, with the reason
};

// What reading a feed made of it: the transfer program's parser makes it, FeedWire carries it.
struct FeedParseResult {
    std::optional<Feed> feed; // none when the document as a whole is unusable
    std::string error;        // why, when feed is none
};

// The newest item that runs on a system of systemVersion (an item without a minimum runs
// everywhere), or none.
std::optional<UpdateItem> newestApplicableItem(const std::vector<UpdateItem>& items, const std::string& systemVersion);

} // namespace ampora::updater
