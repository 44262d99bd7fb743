#pragma once
// The update feed as ampora-transfer hands it to the agent once it has read it (--mode=feed):
// the parse result as a binary property list. The agent never parses the feed's XML itself.
#include "adapters/updater/feed/Feed.h"

#include <optional>
#include <string>
#include <string_view>

namespace ampora::updater {

std::string encodeFeed(const FeedParseResult& result);

// The parse result the bytes hold, or none with the reason in why when they are not one: a binary
// property list small and shallow enough to read safely, every field present, of its type, and
// every item's values passing the checks parseFeed makes (versions, addresses, length, signature).
std::optional<FeedParseResult> decodeFeed(std::string_view bytes, std::string* why = nullptr);

} // namespace ampora::updater
