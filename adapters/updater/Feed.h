#pragma once
// Reading the update feed.
#include "adapters/updater/SoftwareUpdater.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::updater {

struct Feed {
    std::vector<UpdateItem> items;    // the valid items, in document order
    std::vector<std::string> skipped; // one line per item that was left out, with the reason
};

struct FeedParseResult {
    std::optional<Feed> feed; // none when the document as a whole is unusable
    std::string error;        // why, when feed is none
};

FeedParseResult parseFeed(std::string_view document);

// The newest item that runs on a system of systemVersion (an item without a minimum runs
// everywhere), or none. (In FeedChoice.cpp, so that choosing does not link the parser.)
std::optional<UpdateItem> newestApplicableItem(const std::vector<UpdateItem>& items, const std::string& systemVersion);

} // namespace ampora::updater
