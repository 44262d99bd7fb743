#pragma once
// A small owning handle on a libplist node, and the XML read/write the platform layer uses.
// Only the adapters that read property lists (the suite, the update feed's hand-over) and their
// tests see this header.
#include "adapters/suite/PlistHandle.h"

#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ampora::suite {

// Parses an XML (or binary) property list; none when the bytes do not parse.
Plist parsePropertyList(const std::string& bytes);
// Serialises to an XML property list.
std::string xmlPropertyList(plist_t node);

// Typed reads of dictionary members; none when absent or of another type.
std::optional<std::string> stringValue(plist_t dict, const char* key);
std::optional<bool> boolValue(plist_t dict, const char* key);
std::optional<uint64_t> uintValue(plist_t dict, const char* key);

} // namespace ampora::suite
