/*
 * Turns the bytes of an RSS feed into a list of usable update items. parseFeed checks the document
 * as a whole, where a fault ends the parse with an error, then hands each item to parseItem, where
 * a fault costs only that item and leaves a line in skipped. parseItem finds the prefix bound to
 * the update namespace, reads the versions and links through it, and accepts an item only with a
 * permitted archive URL, a plausible length and a well-formed signature.
 */
#include "adapters/updater/feed/parse/FeedParser.h"

#include "adapters/updater/feed/FeedFormat.h"
#include "adapters/updater/feed/FeedText.h"
#include "adapters/updater/feed/Signature.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/feed/Version.h"

#include <pugixml.hpp>

#include <cstring>
#include <fmt/format.h>

namespace ampora::updater {
namespace {

std::string trimmed(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The prefix that node's scope binds to the update namespace, or none.
std::optional<std::string> updatePrefix(pugi::xml_node node) {
    // The search goes from the node outwards, so the nearest declaration wins and one on the root
    // element serves every item. A default namespace (a plain xmlns attribute) does not count,
    // because its name lacks the colon.
    for (; node && node.type() == pugi::node_element; node = node.parent()) {
        for (auto attribute : node.attributes()) {
            const char* name = attribute.name();
            if (std::strncmp(name, "xmlns:", 6) == 0 && std::strcmp(attribute.value(), feed::kNamespaceURI) == 0)
                return std::string(name + 6);
        }
    }
    return std::nullopt;
}

std::string qualified(const std::optional<std::string>& prefix, const char* local) {
    // pugixml compares names as written and resolves no namespaces, so a lookup needs the feed's
    // own prefix: "x" and "version" give "x:version".
    return prefix ? *prefix + ":" + local : std::string();
}

// A piece of the feed quoted in a reason, which reaches the logs.
std::string feedPiece(std::string_view s) { return feedText(s, kMaxQuotedFeedBytes); }

std::optional<uint64_t> parseLength(const std::string& text) {
    // The largest number of 19 digits is just under 10^19 and a uint64_t holds up to about 1.8 *
    // 10^19, so the loop below cannot overflow. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// One item, or the reason it cannot be used.
std::optional<UpdateItem> parseItem(pugi::xml_node item, std::string& why) {
    auto prefix = updatePrefix(item);
    if (!prefix) {
        why = fmt::format("no element in the {} namespace", feed::kNamespaceURI);
        return std::nullopt;
    }
    // A missing element and an empty one both read as an empty string, so the checks below treat
    // them alike. The prefix must be known before this is called.
    auto text = [&](const char* local) {
        return trimmed(item.child(qualified(prefix, local).c_str()).child_value());
    };

    UpdateItem out;
    out.version = text(feed::kBuildVersionElement);
    if (out.version.empty()) {
        why = "no build version";
        return std::nullopt;
    }
    if (!isValidVersion(out.version)) {
        why = fmt::format("build version \"{}\" is not a dotted number", feedPiece(out.version));
        return std::nullopt;
    }
    // Shown in a notification's title and logged.
    out.displayVersion = feedText(text(feed::kDisplayVersionElement), kMaxShownVersionBytes);
    if (out.displayVersion.empty()) out.displayVersion = out.version;
    // An empty value means that the feed states no minimum. One that is present but malformed
    // costs the item, since compareVersions would have no answer for it.
    out.minimumSystemVersion = text(feed::kMinimumSystemVersionElement);
    if (!out.minimumSystemVersion.empty() && !isValidVersion(out.minimumSystemVersion)) {
        why = fmt::format("minimum system version \"{}\" is not a dotted number", feedPiece(out.minimumSystemVersion));
        return std::nullopt;
    }
    auto notes = text(feed::kReleaseNotesElement);
    if (!notes.empty()) {
        std::string notesWhy;
        // A bad link is not worth losing the update for: it is just not shown.
        if (auto checked = checkURL(notes, &notesWhy)) out.releaseNotesURL = checked->url;
    }

    auto enclosure = item.child(feed::kEnclosureElement);
    if (!enclosure) {
        why = "no enclosure";
        return std::nullopt;
    }
    std::string urlWhy;
    auto url = checkURL(enclosure.attribute(feed::kUrlAttribute).value(), &urlWhy);
    if (!url) {
        why = "enclosure url: " + urlWhy;
        return std::nullopt;
    }
    out.archiveURL = url->url;
    auto lengthText = trimmed(enclosure.attribute(feed::kLengthAttribute).value());
    auto length = parseLength(lengthText);
    // A length of 0 is refused along with missing, non-numeric and oversized ones; prepareUpdate
    // later uses the accepted value for its disk space check and its download.
    if (!length || *length == 0 || *length > feed::kMaxArchiveBytes) {
        why = fmt::format("enclosure length \"{}\" is not a size between 1 and {} bytes", feedPiece(lengthText),
                          feed::kMaxArchiveBytes);
        return std::nullopt;
    }
    out.archiveLength = *length;
    // The enclosure may bind the namespace to a prefix of its own, so the search starts again
    // there. It falls back to the item's prefix, which is known to exist by now.
    auto signaturePrefix = updatePrefix(enclosure);
    out.edSignature = trimmed(enclosure.attribute(qualified(signaturePrefix, feed::kSignatureAttribute).c_str()).value());
    if (out.edSignature.empty()) {
        why = "enclosure has no signature";
        return std::nullopt;
    }
    // Only the form is checked here, as no archive exists yet. The text is kept as base64, and
    // prepareUpdate decodes it again to verify the download.
    if (!decodeSignature(out.edSignature)) {
        why = "enclosure signature is not a base64 Ed25519 signature";
        return std::nullopt;
    }
    return out;
}

} // namespace

FeedParseResult parseFeed(std::string_view document) {
    FeedParseResult result;
    // Checked before parsing, so an oversized document costs no XML tree.
    if (document.size() > feed::kMaxFeedBytes) {
        result.error = fmt::format("the feed is larger than {} bytes", feed::kMaxFeedBytes);
        return result;
    }
    pugi::xml_document xml;
    // Default parsing expands no DTD and no external entity.
    auto parsed = xml.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        result.error = fmt::format("the feed is not well-formed XML ({} at byte {})", parsed.description(),
                                   parsed.offset);
        return result;
    }
    auto rss = xml.document_element();
    if (std::strcmp(rss.name(), feed::kRssElement) != 0) {
        result.error = fmt::format("the feed's root element is <{}>, not <rss>", feedPiece(rss.name()));
        return result;
    }
    auto channel = rss.child(feed::kChannelElement);
    if (!channel) {
        result.error = "the feed has no <channel>";
        return result;
    }
    Feed feed;
    size_t index = 0;
    for (auto item : channel.children(feed::kItemElement)) {
        // Counts from 1 and includes skipped items, so the number in a skipped line is the item's
        // position in the feed, and unusable items use up the limit too.
        ++index;
        if (index > feed::kMaxItems) {
            feed.skipped.push_back(fmt::format("items after the first {} are ignored", feed::kMaxItems));
            break;
        }
        std::string why;
        if (auto parsedItem = parseItem(item, why))
            feed.items.push_back(std::move(*parsedItem));
        else
            feed.skipped.push_back(feedText(fmt::format("item {}: {}", index, why), kMaxSkippedLineBytes));
    }
    result.feed = std::move(feed);
    return result;
}

} // namespace ampora::updater
