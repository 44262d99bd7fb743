#pragma once
// Text that the feed writes, made fit for a notification's title and a log line, the way a
// device's name is: one line, each character that would corrupt or disguise the text around it
// (text::isUnsafeInText, and tabs and line breaks) and each byte that is not UTF-8 replaced by
// U+FFFD, and cut between grapheme clusters to a bound.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::updater {

// The version shown to the user (a notification's title).
inline constexpr size_t kMaxShownVersionBytes = 64;
// A piece of the feed quoted in the reason an item is left out.
inline constexpr size_t kMaxQuotedFeedBytes = 64;
// A whole line about an item left out: its reason's words and one quoted piece.
inline constexpr size_t kMaxSkippedLineBytes = 256;

// s cleaned and cut to maxBytes; clean text that fits comes back as it is, and so does the
// result when given again.
std::string feedText(std::string_view s, size_t maxBytes);

// The one log line about the items the feed's reading left out (none when skipped is empty):
// the first one's line, and how many more there were.
std::string skippedItemsLine(const std::vector<std::string>& skipped);

} // namespace ampora::updater
