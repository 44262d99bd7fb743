// The update feed parser on any document. Checked for every input: every item it accepts
// keeps the feed's rules (a comparable build version, an accepted archive address, a size
// within limits, a decodable signature); version comparison among the accepted items is a
// consistent order; the offer chosen for a system is applicable and no applicable item is
// newer. The parse result, handed over from the transfer program to the agent, arrives as it
// was; and the hand-over's reader refuses what is not one without harm.
#include "fuzz/FuzzChecks.h"
#include "adapters/updater/feed/parse/FeedParser.h"
#include "adapters/updater/feed/FeedFormat.h"
#include "adapters/updater/feed/FeedWire.h"
#include "adapters/updater/feed/Signature.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/feed/Version.h"

#include <cstdint>
#include <string_view>

using namespace ampora;
using namespace ampora::updater;

namespace {
int sign(int v) { return (v > 0) - (v < 0); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)decodeFeed(input);
    auto result = parseFeed(input);
    auto handed = decodeFeed(encodeFeed(result));
    AMPORA_FUZZ_CHECK(handed.has_value(), "the parse result crosses to the agent");
    AMPORA_FUZZ_CHECK(handed->error == result.error && handed->feed.has_value() == result.feed.has_value(), result.error);
    if (result.feed)
        AMPORA_FUZZ_CHECK(handed->feed->items == result.feed->items && handed->feed->skipped == result.feed->skipped,
                          "the items and the lines about skipped ones arrive as they were");
    if (!result.feed) {
        AMPORA_FUZZ_CHECK(!result.error.empty(), "a refused feed says why");
        return 0;
    }
    const auto& items = result.feed->items;
    AMPORA_FUZZ_CHECK(items.size() <= feed::kMaxItems, "at most the item limit");
    for (const auto& item : items) {
        AMPORA_FUZZ_CHECK(isValidVersion(item.version), item.version);
        AMPORA_FUZZ_CHECK(!item.displayVersion.empty(), item.version);
        AMPORA_FUZZ_CHECK(item.minimumSystemVersion.empty() || isValidVersion(item.minimumSystemVersion),
                          item.minimumSystemVersion);
        auto url = checkURL(item.archiveURL);
        AMPORA_FUZZ_CHECK(url && url->url == item.archiveURL, item.archiveURL); // accepted, already normalised
        AMPORA_FUZZ_CHECK(item.releaseNotesURL.empty() || checkURL(item.releaseNotesURL), item.releaseNotesURL);
        AMPORA_FUZZ_CHECK(item.archiveLength >= 1 && item.archiveLength <= feed::kMaxArchiveBytes, item.archiveURL);
        AMPORA_FUZZ_CHECK(decodeSignature(item.edSignature).has_value(), item.edSignature);
    }
    // Comparison is an order: reflexive, antisymmetric, and transitive on every triple of a small feed.
    const size_t n = std::min<size_t>(items.size(), 12);
    for (size_t a = 0; a < n; ++a) {
        AMPORA_FUZZ_CHECK(compareVersions(items[a].version, items[a].version) == 0, items[a].version);
        for (size_t b = 0; b < n; ++b) {
            int ab = sign(*compareVersions(items[a].version, items[b].version));
            AMPORA_FUZZ_CHECK(ab == -sign(*compareVersions(items[b].version, items[a].version)),
                              items[a].version + " vs " + items[b].version);
            for (size_t c = 0; c < n; ++c) {
                int bc = sign(*compareVersions(items[b].version, items[c].version));
                if (ab <= 0 && bc <= 0)
                    AMPORA_FUZZ_CHECK(*compareVersions(items[a].version, items[c].version) <= 0,
                                      items[a].version + " <= " + items[b].version + " <= " + items[c].version);
            }
        }
    }
    // The offer, for a system as new as the first item asks for (or any system).
    const std::string system = items.empty() || items[0].minimumSystemVersion.empty() ? "6.1.0"
                                                                                      : items[0].minimumSystemVersion;
    auto applicable = [&](const UpdateItem& item) {
        return item.minimumSystemVersion.empty() || compareVersions(system, item.minimumSystemVersion) >= 0;
    };
    auto offer = newestApplicableItem(items, system);
    bool any = false;
    for (const auto& item : items) any |= applicable(item);
    AMPORA_FUZZ_CHECK(offer.has_value() == any, system);
    if (offer) {
        AMPORA_FUZZ_CHECK(applicable(*offer), offer->version);
        for (const auto& item : items)
            if (applicable(item)) AMPORA_FUZZ_CHECK(*compareVersions(item.version, offer->version) <= 0, item.version);
    }
    return 0;
}
