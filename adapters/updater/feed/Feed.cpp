// The choice among a feed's items, apart from the feed's parser (Feed.cpp): the agent chooses,
// while the transfer program parses (adapters/updater/feed/FeedWire.h), so the agent links no XML
// parser.
#include "adapters/updater/feed/Feed.h"

#include "adapters/updater/feed/Version.h"

namespace ampora::updater {

std::optional<UpdateItem> newestApplicableItem(const std::vector<UpdateItem>& items, const std::string& system) {
    const UpdateItem* best = nullptr;
    for (auto& item : items) {
        if (!item.minimumSystemVersion.empty()) {
            auto c = compareVersions(system, item.minimumSystemVersion);
            if (!c || *c < 0) continue;
        }
        if (!best || compareVersions(item.version, best->version).value_or(0) > 0) best = &item;
    }
    if (!best) return std::nullopt;
    return *best;
}

} // namespace ampora::updater
