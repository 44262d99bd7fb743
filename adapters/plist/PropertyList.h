#pragma once
// A small owning handle on a libplist node, and the XML read/write the platform layer uses.
// Only the adapters that read property lists (the suite, the update feed's hand-over) and their
// tests see this header.
#include "adapters/plist/PlistHandle.h"

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ampora::suite {

// Parses an XML (or binary) property list; none when the bytes do not parse. A string with a
// NUL inside is read as the text before the NUL and U+FFFD.
Plist parsePropertyList(const std::string& bytes);
// Serialises to an XML property list that any conforming XML reader takes: each character that
// XML 1.0 cannot carry (a control character other than TAB, LF and CR, U+FFFE, U+FFFF, bytes that
// are not UTF-8) is written as U+FFFD, with one error line for the write; a CR is written as a
// character reference, so that it reads back as itself.
std::string xmlPropertyList(plist_t node);
// What a string or a key becomes through xmlPropertyList and a read back.
std::string xmlCarriableText(std::string_view s);

// Calls visit with each member of dict, in the dictionary's order; nothing when dict is none or
// not a dictionary.
void forEachMember(plist_t dict, const std::function<void(const char* key, plist_t value)>& visit);

// Typed reads of dictionary members; none when absent or of another type.
std::optional<std::string> stringValue(plist_t dict, const char* key);
std::optional<bool> boolValue(plist_t dict, const char* key);
std::optional<uint64_t> uintValue(plist_t dict, const char* key);

} // namespace ampora::suite
