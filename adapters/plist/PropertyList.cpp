#include "adapters/plist/PropertyList.h"

#include "base/log/Log.h"
#include "base/text/UnicodeString.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace ampora::suite {
namespace {

// Not a character of XML 1.0, not even as a character reference.
bool isOutsideXml(char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
}

// The member of dict under key when dict is a dictionary and the member is of type; null otherwise.
plist_t itemOfType(plist_t dict, const char* key, plist_type type) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    plist_t item = plist_dict_get_item(dict, key);
    return item && plist_get_node_type(item) == type ? item : nullptr;
}

// A string with a NUL inside (raw in an XML file, or in a binary list's string) is kept by
// libplist with the length of the whole but, from XML, only the text before the NUL: libplist's
// own read of it asserts (ending the process) and its writer reads past the text. Such a string
// becomes the text before the NUL and U+FFFD. Without recursion: the nesting is the file's.
void repairStrings(plist_t root) {
    std::vector<plist_t> pending{root};
    while (!pending.empty()) {
        plist_t node = pending.back();
        pending.pop_back();
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text && std::strlen(text) != length)
                plist_set_string_val(node,
                                     (std::string(text) + std::string(text::kReplacementCharacter)).c_str());
            break;
        }
        case PLIST_ARRAY:
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
                pending.push_back(plist_array_get_item(node, i));
            break;
        case PLIST_DICT: {
            // The values alone: a key may hold a NUL too, and reading it would assert the same way.
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                plist_t value = nullptr;
                plist_dict_next_item(node, it, nullptr, &value);
                if (!value) break;
                pending.push_back(value);
            }
            std::free(it);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

void PlistDeleter::operator()(void* node) const {
    if (node) plist_free(static_cast<plist_t>(node));
}

Plist parsePropertyList(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return Plist();
    plist_t out = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())))
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
    if (out) repairStrings(out);
    return Plist(out);
}

std::string xmlPropertyList(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string written = xml ? std::string(xml, length) : std::string();
    if (xml) plist_to_xml_free(xml);
    // libplist copies strings and keys byte for byte, and one control character makes a
    // conforming reader (the main application's) refuse the whole file. What we write comes
    // from the file we read, where the main application's keys or an entry of an earlier
    // version may hold one.
    // Mostly there is nothing to look at: printable ASCII, tabs and line feeds. (Every byte is
    // looked up, without a branch.)
    static constexpr auto kPlain = [] {
        std::array<unsigned char, 256> plain{};
        for (int c = 0x20; c < 0x7F; ++c) plain[c] = 1;
        plain['\t'] = plain['\n'] = 1;
        return plain;
    }();
    unsigned char plain = 1;
    for (unsigned char c : written) plain &= kPlain[c];
    if (plain) return written;
    size_t replaced = 0;
    std::string carried = text::replacingCharacters(written, isOutsideXml, replaced);
    if (replaced)
        log::helperLog().error("property list holds {} characters that XML cannot carry, written as U+FFFD",
                               replaced);
    // libplist's own markup has no CR: every CR here is text, which a reader would take as LF.
    if (carried.find('\r') == std::string::npos) return carried;
    std::string out;
    out.reserve(carried.size() + 16);
    for (size_t from = 0;;) {
        size_t cr = carried.find('\r', from);
        out.append(carried, from, cr - from);
        if (cr == std::string::npos) return out;
        out += "&#13;";
        from = cr + 1;
    }
}

std::string xmlCarriableText(std::string_view s) {
    size_t replaced = 0;
    return text::replacingCharacters(s, isOutsideXml, replaced);
}

void forEachMember(plist_t dict, const std::function<void(const char* key, plist_t value)>& visit) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (!key) break;
        if (value) visit(key, value);
        std::free(key);
    }
    std::free(it);
}

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t item = itemOfType(dict, key, PLIST_STRING);
    if (!item) return std::nullopt;
    const char* value = plist_get_string_ptr(item, nullptr);
    if (!value) return std::nullopt;
    std::string out(value);
    return out;
}

std::optional<bool> boolValue(plist_t dict, const char* key) {
    plist_t item = itemOfType(dict, key, PLIST_BOOLEAN);
    if (!item) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

std::optional<uint64_t> uintValue(plist_t dict, const char* key) {
    plist_t item = itemOfType(dict, key, PLIST_UINT);
    if (!item) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return value;
}

} // namespace ampora::suite
