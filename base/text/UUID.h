#pragma once
#include <string>

namespace ampora::text {
// A new random (version 4) UUID in its 36-character text form.
std::string makeUUID();
} // namespace ampora::text
