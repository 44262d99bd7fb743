#pragma once
// Reading the update feed's document (docs/update-feed.md). Only the transfer program links this
// library (and pugixml through it): the agent receives what it made through FeedWire.
#include "adapters/updater/feed/Feed.h"

#include <string_view>

namespace ampora::updater {

FeedParseResult parseFeed(std::string_view document);

} // namespace ampora::updater
