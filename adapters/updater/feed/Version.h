#pragma once
// Build versions: dot-separated non-negative integers ("1.4.2", "130"), compared component by
// component as numbers; a missing component counts as 0 ("1.2" equals "1.2.0").
#include <optional>
#include <string>
#include <string_view>

namespace ampora::updater {

// True when text is a version this updater can compare.
bool isValidVersion(std::string_view text);

// <0, 0 or >0 as a is older than, equal to or newer than b; none when either is not a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The running system's version for a feed's minimum system version: the leading numeric part
// of the kernel release ("6.1.0-18-amd64" gives "6.1.0").
std::string systemVersion();

// The leading run of digits and dots of text, without a trailing dot ("6.1.0-18" gives "6.1.0").
std::string leadingVersion(std::string_view text);

} // namespace ampora::updater
