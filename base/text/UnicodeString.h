#pragma once
// How strings that identify or name devices compare: equal when their canonically composed
// (NFC) forms are equal; ordered by the Unicode scalar values of those forms (the byte order
// of their UTF-8). Never locale-aware, never case-insensitive: "Zebra" sorts before "apple".
#include <cstddef>
#include <string>
#include <string_view>

namespace ampora::text {

// The NFC form; bytes that are not valid UTF-8 are kept as they are.
std::string nfc(std::string_view s);
// True when s is ASCII, which is its own NFC form.
bool isAscii(std::string_view s);

bool unicodeEqual(std::string_view a, std::string_view b);
bool unicodeLess(std::string_view a, std::string_view b);

// The length of the well-formed UTF-8 sequence that begins at s[i], with its code point in cp;
// 0 when the bytes there are not one (overlong forms, surrogates, values above U+10FFFF, a
// sequence cut short).
size_t utf8Sequence(std::string_view s, size_t i, char32_t& cp);

} // namespace ampora::text
