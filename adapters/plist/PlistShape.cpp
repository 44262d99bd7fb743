#include "adapters/plist/PlistShape.h"

#include <fmt/format.h>

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace ampora::suite {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

// Object markers (high four bits) that hold references to other objects.
constexpr uint8_t kArrayMarker = 0xA0;
constexpr uint8_t kSetMarker = 0xC0;
constexpr uint8_t kDictMarker = 0xD0;
// Markers of objects whose size is a count, like a container's.
constexpr uint8_t kDataMarker = 0x40;
constexpr uint8_t kAsciiMarker = 0x50;
constexpr uint8_t kUtf16Marker = 0x60;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // The big-endian number of width bytes at offset, or none past end.
    std::optional<uint64_t> number(uint64_t offset, size_t width, uint64_t end) const {
        if (width == 0 || width > 8 || offset > end || end - offset < width) return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[offset + i]);
        return value;
    }

    uint8_t byte(uint64_t offset) const { return static_cast<uint8_t>(bytes_[offset]); }

private:
    std::string_view bytes_;
};

// One object as the walk sees it: for a container, where its references start, how many, and
// the next one; for any other object, the bytes libplist copies out of it.
struct Frame {
    uint64_t refs = 0;
    uint64_t count = 0;
    uint64_t next = 0;
    uint64_t payload = 0;
};

} // namespace

std::optional<std::string> binaryPlistRefusal(std::string_view bytes, const PlistLimits& limits) {
    if (bytes.size() < kMagic.size() + kTrailerSize || bytes.substr(0, kMagic.size()) != kMagic)
        return "it is not a binary property list";
    Reader reader(bytes);
    const uint64_t trailer = bytes.size() - kTrailerSize;
    const size_t offsetSize = reader.byte(trailer + 6);
    const size_t refSize = reader.byte(trailer + 7);
    const uint64_t objects = *reader.number(trailer + 8, 8, bytes.size());
    const uint64_t top = *reader.number(trailer + 16, 8, bytes.size());
    const uint64_t table = *reader.number(trailer + 24, 8, bytes.size());
    if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || objects == 0 || top >= objects ||
        table < kMagic.size() || table > trailer || objects > (trailer - table) / offsetSize)
        return "its trailer does not describe its offset table";

    // Where object index starts; the objects lie between the magic and the offset table.
    auto objectAt = [&](uint64_t index) -> std::optional<uint64_t> {
        auto offset = reader.number(table + index * offsetSize, offsetSize, trailer);
        if (!offset || *offset < kMagic.size() || *offset >= table) return std::nullopt;
        return offset;
    };
    // The object at offset; none when it runs past the objects.
    auto frameAt = [&](uint64_t offset) -> std::optional<Frame> {
        uint8_t marker = reader.byte(offset);
        uint8_t kind = marker & 0xF0;
        bool container = kind == kArrayMarker || kind == kSetMarker || kind == kDictMarker;
        bool counted = container || kind == kDataMarker || kind == kAsciiMarker || kind == kUtf16Marker;
        if (!counted) return Frame{.payload = 16}; // a number, a date, a UID: a few bytes at most
        uint64_t count = marker & 0x0F;
        uint64_t start = offset + 1;
        if (count == 0x0F) {
            // The count follows as an integer object.
            if (start >= table || (reader.byte(start) & 0xF0) != 0x10 || (reader.byte(start) & 0x0F) > 3)
                return std::nullopt;
            size_t width = size_t{1} << (reader.byte(start) & 0x0F);
            auto n = reader.number(start + 1, width, table);
            if (!n) return std::nullopt;
            count = *n;
            start += 1 + width;
        }
        if (start > table || count > table - start) return std::nullopt;
        if (!container) return Frame{.payload = kind == kUtf16Marker ? 2 * count : count};
        if (kind == kDictMarker) count *= 2; // keys, then values
        if (count > (table - start) / refSize) return std::nullopt;
        return Frame{.refs = start, .count = count};
    };

    auto start = objectAt(top);
    auto first = start ? frameAt(*start) : std::nullopt;
    if (!first) return "its top object lies outside it";
    std::vector<Frame> path{*first};
    size_t nodes = 1;
    uint64_t valueBytes = first->payload;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.count) {
            path.pop_back();
            continue;
        }
        uint64_t index = *reader.number(frame.refs + frame.next++ * refSize, refSize, table);
        if (index >= objects) return "it refers to an object it does not hold";
        if (++nodes > limits.maxNodes) return fmt::format("it holds more than {} objects", limits.maxNodes);
        auto offset = objectAt(index);
        auto child = offset ? frameAt(*offset) : std::nullopt;
        if (!child) return "one of its objects lies outside it";
        valueBytes += child->payload;
        if (valueBytes > limits.maxBytes) return fmt::format("it holds more than {} bytes of values", limits.maxBytes);
        // A reference cycle goes deeper without end: it ends here too.
        if (path.size() + 1 > limits.maxDepth) return fmt::format("it is nested deeper than {} levels", limits.maxDepth);
        if (child->count > 0) path.push_back(*child);
    }
    return std::nullopt;
}

std::optional<std::string> xmlPlistRefusal(std::string_view bytes, const PlistLimits& limits) {
    // The <plist> element wraps the top object: it is one level and one element more.
    const size_t maxDepth = limits.maxDepth + 1;
    const size_t maxElements = limits.maxNodes + 1;
    size_t depth = 0;
    size_t elements = 0;
    uint64_t textBytes = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto addText = [&](std::string_view text) {
        for (char c : text)
            if (!isSpace(c)) {
                textBytes += text.size();
                return;
            }
    };
    const std::string_view unclosed = "it ends inside its markup";
    for (size_t at = 0; at < bytes.size();) {
        size_t open = bytes.find('<', at);
        addText(bytes.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
        if (textBytes > limits.maxBytes) return fmt::format("it holds more than {} bytes of values", limits.maxBytes);
        if (open == std::string_view::npos) break;
        std::string_view rest = bytes.substr(open);
        // What ends the construct at open, and how much of it is text.
        auto skipTo = [&](std::string_view end, size_t from) -> std::optional<size_t> {
            size_t found = rest.find(end, from);
            if (found == std::string_view::npos) return std::nullopt;
            return open + found + end.size();
        };
        std::optional<size_t> next;
        if (rest.starts_with("<?")) {
            next = skipTo("?>", 2);
        } else if (rest.starts_with("<!--")) {
            next = skipTo("-->", 4);
        } else if (rest.starts_with("<![CDATA[")) {
            next = skipTo("]]>", 9);
            if (next) textBytes += *next - open - 12;
        } else if (rest.starts_with("<!")) {
            // A document type, with its internal subset in brackets.
            size_t bracket = rest.find_first_of("[>", 2);
            if (bracket != std::string_view::npos && rest[bracket] == '[') next = skipTo("]", bracket);
            if (next) next = skipTo(">", *next - open);
            else if (bracket != std::string_view::npos && rest[bracket] == '>') next = open + bracket + 1;
        } else {
            // A tag; a quoted attribute value may hold '>'.
            char quote = 0;
            for (size_t i = 1; i < rest.size() && !next; ++i) {
                if (quote) {
                    if (rest[i] == quote) quote = 0;
                } else if (rest[i] == '"' || rest[i] == '\'') {
                    quote = rest[i];
                } else if (rest[i] == '>') {
                    next = open + i + 1;
                }
            }
            if (next && rest[1] == '/') {
                if (depth > 0) --depth;
            } else if (next) {
                if (++elements > maxElements) return fmt::format("it holds more than {} objects", limits.maxNodes);
                if (depth + 1 > maxDepth) return fmt::format("it is nested deeper than {} levels", limits.maxDepth);
                if (bytes[*next - 2] != '/') ++depth;
            }
        }
        if (!next) return std::string(unclosed);
        at = *next;
    }
    if (textBytes > limits.maxBytes) return fmt::format("it holds more than {} bytes of values", limits.maxBytes);
    return std::nullopt;
}

std::optional<std::string> plistRefusal(std::string_view bytes, const PlistLimits& limits) {
    if (bytes.size() <= std::numeric_limits<uint32_t>::max() &&
        plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())))
        return binaryPlistRefusal(bytes, limits);
    return xmlPlistRefusal(bytes, limits);
}

} // namespace ampora::suite
