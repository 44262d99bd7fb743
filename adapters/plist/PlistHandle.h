#pragma once
// An owning handle on a property-list node, usable without the property-list library's header.
#include <memory>

namespace ampora::suite {

struct PlistDeleter {
    void operator()(void* node) const;
};
using Plist = std::unique_ptr<void, PlistDeleter>;

} // namespace ampora::suite
