#include "adapters/updater/feed/FeedWire.h"

#include "adapters/plist/PlistShape.h"
#include "adapters/plist/PropertyList.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/feed/FeedFormat.h"
#include "adapters/updater/feed/FeedText.h"
#include "adapters/updater/feed/Signature.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/feed/Version.h"

#include <fmt/format.h>

namespace ampora::updater {
namespace {

using suite::Plist;

constexpr const char* kErrorKey = "error";
constexpr const char* kItemsKey = "items";
constexpr const char* kSkippedKey = "skipped";

struct StringField {
    const char* key;
    std::string UpdateItem::*member;
};
constexpr StringField kStringFields[] = {
    {"version", &UpdateItem::version},
    {"displayVersion", &UpdateItem::displayVersion},
    {"releaseNotesURL", &UpdateItem::releaseNotesURL},
    {"minimumSystemVersion", &UpdateItem::minimumSystemVersion},
    {"archiveURL", &UpdateItem::archiveURL},
    {"edSignature", &UpdateItem::edSignature},
};
constexpr const char* kArchiveLengthKey = "archiveLength";

// The parse result is four levels deep (the root, a list, an item, its fields) and holds at most
// fifteen objects an item (the item, seven keys and seven values) and one a skipped line; its
// values together are no more than the transfer program may send.
constexpr suite::PlistLimits kWireLimits{8, 16 * (feed::kMaxItems + 1) + 16,
                                         transfer::TransferProgram::maxFeedAnswerBytes(feed::kMaxFeedBytes)};

// Texts travel as data, byte for byte: a feed's text need not be valid UTF-8, and a property
// list string would be converted.
plist_t newText(const std::string& text) { return plist_new_data(text.data(), text.size()); }

std::optional<std::string> textOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return bytes ? std::string(bytes, length) : std::string();
}

plist_t encodeItem(const UpdateItem& item) {
    plist_t dict = plist_new_dict();
    for (const auto& field : kStringFields) plist_dict_set_item(dict, field.key, newText(item.*field.member));
    plist_dict_set_item(dict, kArchiveLengthKey, plist_new_uint(item.archiveLength));
    return dict;
}

std::optional<UpdateItem> decodeItem(plist_t dict) {
    if (plist_get_node_type(dict) != PLIST_DICT || plist_dict_get_size(dict) != std::size(kStringFields) + 1)
        return std::nullopt;
    UpdateItem item;
    for (const auto& field : kStringFields) {
        auto value = textOf(plist_dict_get_item(dict, field.key));
        if (!value) return std::nullopt;
        item.*field.member = std::move(*value);
    }
    auto length = suite::uintValue(dict, kArchiveLengthKey);
    if (!length) return std::nullopt;
    item.archiveLength = *length;
    return item;
}

// Why item is not one that parseFeed could have made, checked with the parser's own rules; none
// when it is one.
std::optional<std::string> refusedItem(const UpdateItem& item) {
    if (!isValidVersion(item.version)) return "its build version is not a dotted number";
    if (item.displayVersion.empty()) return "it has no version to show";
    if (item.displayVersion != feedText(item.displayVersion, kMaxShownVersionBytes))
        return "its version to show is not clean text of one line within the bound";
    if (!item.minimumSystemVersion.empty() && !isValidVersion(item.minimumSystemVersion))
        return "its minimum system version is not a dotted number";
    // Addresses arrive as the policy writes them out, so a second reading must give the same text.
    auto acceptedAsIs = [](const std::string& url) {
        auto checked = checkURL(url);
        return checked && checked->url == url;
    };
    if (!acceptedAsIs(item.archiveURL)) return "its archive address is not one the updater reads";
    if (!item.releaseNotesURL.empty() && !acceptedAsIs(item.releaseNotesURL))
        return "its release notes address is not one the updater reads";
    if (item.archiveLength == 0 || item.archiveLength > feed::kMaxArchiveBytes)
        return fmt::format("its archive length is not between 1 and {} bytes", feed::kMaxArchiveBytes);
    if (!decodeSignature(item.edSignature)) return "its signature is not a base64 Ed25519 signature";
    return std::nullopt;
}

std::optional<FeedParseResult> fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
}

} // namespace

std::string encodeFeed(const FeedParseResult& result) {
    Plist root(plist_new_dict());
    if (!result.feed) {
        plist_dict_set_item(root.get(), kErrorKey, newText(result.error));
    } else {
        plist_t items = plist_new_array();
        for (const auto& item : result.feed->items) plist_array_append_item(items, encodeItem(item));
        plist_dict_set_item(root.get(), kItemsKey, items);
        plist_t skipped = plist_new_array();
        for (const auto& line : result.feed->skipped) plist_array_append_item(skipped, newText(line));
        plist_dict_set_item(root.get(), kSkippedKey, skipped);
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    std::string out = bytes ? std::string(bytes, length) : std::string();
    if (bytes) plist_to_bin_free(bytes);
    return out;
}

std::optional<FeedParseResult> decodeFeed(std::string_view bytes, std::string* why) {
    // libplist's reader recurses and copies shared objects: it sees only what is known to be small.
    if (auto refused = suite::binaryPlistRefusal(bytes, kWireLimits)) return fail(why, *refused);
    Plist root = suite::parsePropertyList(std::string(bytes));
    plist_t dict = root.get();
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return fail(why, "it is not a property list dictionary");
    FeedParseResult result;
    if (plist_dict_get_size(dict) == 1) {
        auto error = textOf(plist_dict_get_item(dict, kErrorKey));
        if (!error || error->empty()) return fail(why, "it holds neither a feed nor the reason for none");
        if (*error != feedText(*error, kMaxSkippedLineBytes))
            return fail(why, "the reason for no feed is not clean text of one line within the bound");
        result.error = std::move(*error);
        return result;
    }
    plist_t items = plist_dict_get_item(dict, kItemsKey);
    plist_t skipped = plist_dict_get_item(dict, kSkippedKey);
    if (plist_dict_get_size(dict) != 2 || !items || plist_get_node_type(items) != PLIST_ARRAY || !skipped ||
        plist_get_node_type(skipped) != PLIST_ARRAY)
        return fail(why, "it holds neither a feed nor the reason for none");
    // parseFeed keeps at most kMaxItems items, and one line for each item left out besides the
    // line that says the rest were ignored.
    uint32_t itemCount = plist_array_get_size(items);
    uint32_t skippedCount = plist_array_get_size(skipped);
    if (itemCount > feed::kMaxItems || skippedCount > feed::kMaxItems + 1 ||
        itemCount + skippedCount > feed::kMaxItems + 1)
        return fail(why, "it holds more items than a feed may");
    Feed feed;
    feed.items.reserve(itemCount);
    for (uint32_t i = 0; i < itemCount; ++i) {
        auto item = decodeItem(plist_array_get_item(items, i));
        if (!item) return fail(why, fmt::format("its item {} is not an update", i + 1));
        if (auto refused = refusedItem(*item)) return fail(why, fmt::format("its item {}: {}", i + 1, *refused));
        feed.items.push_back(std::move(*item));
    }
    for (uint32_t i = 0; i < skippedCount; ++i) {
        auto line = textOf(plist_array_get_item(skipped, i));
        if (!line) return fail(why, "a line about a skipped item is not text");
        if (*line != feedText(*line, kMaxSkippedLineBytes))
            return fail(why, "a line about a skipped item is not clean text of one line within the bound");
        feed.skipped.push_back(std::move(*line));
    }
    result.feed = std::move(feed);
    return result;
}

} // namespace ampora::updater
