/*
 * Normalises, compares, filters, cuts and measures UTF-8 with utf8proc. Comparisons go through nfc
 * unless the plain bytes already settle the answer. The functions that walk a string by character
 * step over one byte wherever utf8Sequence returns 0, so malformed input cannot stall them.
 */
#include "base/text/UnicodeString.h"

#include <utf8proc.h>

#include <cstdlib>

namespace ampora::text {
bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string nfc(std::string_view s) {
    if (isAscii(s)) return std::string(s); // ASCII is already composed
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                      static_cast<utf8proc_ssize_t>(s.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Invalid UTF-8 anywhere fails the whole call, so even the valid parts stay uncomposed.
    if (n < 0 || !out) return std::string(s);
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
}

bool unicodeEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both must be ASCII: the Kelvin sign U+212A composes to K, so a non-ASCII string can equal an
    // ASCII one.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

bool unicodeLess(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return a < b;
    // std::string compares as unsigned bytes: UTF-8 byte order is scalar-value order.
    return nfc(a) < nfc(b);
}

size_t utf8Sequence(std::string_view s, size_t i, char32_t& cp) {
    if (i >= s.size()) return 0;
    utf8proc_int32_t value = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &value);
    // cp is left untouched here, so callers must look at the length first.
    if (n <= 0) return 0;
    cp = static_cast<char32_t>(value);
    return static_cast<size_t>(n);
}

bool isUnsafeInText(char32_t cp) {
    if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
    if (cp >= 0x7F && cp <= 0x9F) return true;                                         // DEL, C1
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return true; // bidi
    // The mask ignores bit 0 and everything above bit 15, so U+FFFE, U+FFFF and U+1FFFE all match.
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;                  // noncharacters
}

std::string replacingCharacters(std::string_view s, bool (*unwanted)(char32_t), size_t& replaced) {
    replaced = 0;
    std::string out;
    out.reserve(s.size());
    // Runs of characters that stay are copied whole: s[kept, i) is such a run.
    size_t kept = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = static_cast<unsigned char>(s[i]);
        if (cp >= 0x20 && cp < 0x7F) { // printable ASCII stays
            ++i;
            continue;
        }
        size_t n = cp < 0x80 ? 1 : utf8Sequence(s, i, cp);
        if (n != 0 && !unwanted(cp)) {
            i += n;
            continue;
        }
        // For a, b, U+0001, c with U+0001 unwanted: ab is copied, U+FFFD added, kept becomes 3,
        // and the last append adds c.
        out.append(s, kept, i - kept);
        out += kReplacementCharacter;
        ++replaced;
        i += n == 0 ? 1 : n;
        kept = i;
    }
    out.append(s, kept);
    return out;
}

std::string_view graphemePrefix(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t lastCharacter = 0, lastCluster = 0;
    utf8proc_int32_t state = 0, previous = 0;
    // A boundary at maxBytes itself counts, and s is longer than that, so s[i] exists.
    for (size_t i = 0; i <= maxBytes;) {
        char32_t cp = 0;
        size_t n = utf8Sequence(s, i, cp);
        if (n == 0) { // a stray byte is a character of its own
            n = 1;
            cp = 0xFFFD;
        }
        const auto value = static_cast<utf8proc_int32_t>(cp);
        if (i > 0) {
            lastCharacter = i;
            // The state carries over from earlier pairs, so the characters must pass through here
            // in order, without gaps.
            if (utf8proc_grapheme_break_stateful(previous, value, &state)) lastCluster = i;
        }
        previous = value;
        i += n;
    }
    // For e, U+0301, x: a bound of 3 ends after the accent; a bound of 2 holds no whole cluster,
    // so only e comes back. Empty when the first character alone is too long.
    return s.substr(0, lastCluster > 0 ? lastCluster : lastCharacter);
}

size_t displayWidth(std::string_view s) {
    size_t width = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = utf8Sequence(s, i, cp);
        // The letter a and U+4E2D give 1 + 2 = 3.
        width += n == 0 ? 1 : static_cast<size_t>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)));
        i += n == 0 ? 1 : n;
    }
    return width;
}

} // namespace ampora::text
