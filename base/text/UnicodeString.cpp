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
    if (n < 0 || !out) return std::string(s);
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
}

bool unicodeEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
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
    if (n <= 0) return 0;
    cp = static_cast<char32_t>(value);
    return static_cast<size_t>(n);
}

} // namespace ampora::text
