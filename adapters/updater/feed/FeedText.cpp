#include "adapters/updater/feed/FeedText.h"

#include "base/text/UnicodeString.h"

#include <fmt/format.h>

namespace ampora::updater {
namespace {

bool unsafeInLine(char32_t cp) { return cp == U'\t' || cp == U'\n' || cp == U'\r' || text::isUnsafeInText(cp); }

} // namespace

std::string feedText(std::string_view s, size_t maxBytes) {
    size_t replaced = 0;
    const auto clean = text::replacingCharacters(s, unsafeInLine, replaced);
    return std::string(text::graphemePrefix(clean, maxBytes));
}

std::string skippedItemsLine(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return {};
    // Lines come cleaned and bounded from the reading; cleaning again costs one line, not many.
    auto first = feedText(skipped.front(), kMaxSkippedLineBytes);
    if (skipped.size() == 1) return first;
    return fmt::format("{}, and {} more", first, skipped.size() - 1);
}

} // namespace ampora::updater
