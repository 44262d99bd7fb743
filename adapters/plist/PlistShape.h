#pragma once
// A look at a property list's structure before libplist reads it. libplist builds the tree by
// recursion, one level of its stack per level of nesting, and from a binary list builds an object
// again for every reference to it: a list nested a hundred thousand deep ends the process, a few
// hundred objects that each refer twice to the next make a tree of billions, and a large text
// referred to many times is copied as many times.
//
// For a binary list this walks the trailer, the offset table and the references of arrays, sets
// and dictionaries alone, with a stack no deeper than maxDepth, and counts the objects the tree
// would have and the bytes of their values. For XML it scans the markup once, without a stack,
// and counts elements, their nesting and the bytes of text inside them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ampora::suite {

struct PlistLimits {
    size_t maxDepth = 0; // the top object is at depth 1
    size_t maxNodes = 0; // objects of the tree, every reference counted (dictionary keys too)
    uint64_t maxBytes = 0; // the values' bytes (texts, data, numbers), every reference counted
};

// Why bytes are not a binary property list (bplist00) within limits, or none when they are one
// that libplist may read.
std::optional<std::string> binaryPlistRefusal(std::string_view bytes, const PlistLimits& limits);
// The same for an XML property list: none when its elements are nested no deeper than maxDepth
// below <plist>, number no more than maxNodes besides it, and hold no more than maxBytes of text
// (runs of white space between elements aside). Markup that is not well formed is left to
// libplist, which refuses it, unless it hides elements from this scan (an unclosed comment, tag
// or section), which is refused here.
std::optional<std::string> xmlPlistRefusal(std::string_view bytes, const PlistLimits& limits);
// Either check, chosen as libplist chooses its reader.
std::optional<std::string> plistRefusal(std::string_view bytes, const PlistLimits& limits);

} // namespace ampora::suite
