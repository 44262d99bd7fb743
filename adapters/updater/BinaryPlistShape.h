#pragma once
// A look at a binary property list's structure before libplist reads it. libplist builds the
// tree by recursion, one level of its stack per level of nesting, and builds an object again for
// every reference to it: a list nested a hundred thousand deep ends the process, a few hundred
// objects that each refer twice to the next make a tree of billions, and a large text referred
// to many times is copied as many times. This walks the trailer, the offset table and the
// references of arrays, sets and dictionaries alone, with a stack no deeper than maxDepth, and
// counts the objects the tree would have and the bytes of their values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ampora::updater {

struct BinaryPlistLimits {
    size_t maxDepth = 0; // the top object is at depth 1
    size_t maxNodes = 0; // objects of the tree, every reference counted (dictionary keys too)
    uint64_t maxBytes = 0; // the values' bytes (texts, data, numbers), every reference counted
};

// Why bytes are not a binary property list (bplist00) within limits, or none when they are one
// that libplist may read.
std::optional<std::string> binaryPlistRefusal(std::string_view bytes, const BinaryPlistLimits& limits);

} // namespace ampora::updater
