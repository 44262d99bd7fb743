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

// U+FFFD, which stands in the text for a character that was taken out.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Characters that have no place in a name or an identifier that reaches a file, a notification
// or a terminal: C0 controls other than TAB, LF and CR; DEL and the C1 controls; noncharacters;
// the bidirectional embedding, override and isolate controls, whose effect runs on into the text
// that follows them (the marks LRM, RLM and ALM do not, and names in right-to-left scripts need
// them).
bool isUnsafeInText(char32_t cp);

// s with each character for which unwanted holds, and each byte that is not part of well-formed
// UTF-8, replaced by U+FFFD; replaced counts them. Text without either comes back unchanged.
// Printable ASCII (U+0020 to U+007E) always stays: unwanted is asked about every other character.
std::string replacingCharacters(std::string_view s, bool (*unwanted)(char32_t), size_t& replaced);

// The longest beginning of s of at most maxBytes bytes that ends between two grapheme clusters,
// or between two characters when the first cluster alone is longer; s when it fits.
std::string_view graphemePrefix(std::string_view s, size_t maxBytes);

// How many terminal columns s takes: two for a wide character (most of Chinese and Japanese),
// none for a combining mark, one for any other character and for a byte that is not part of
// well-formed UTF-8.
size_t displayWidth(std::string_view s);

} // namespace ampora::text
