#pragma once
// What the fuzz targets share: a failed check ends the run with the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ampora::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

#define AMPORA_FUZZ_CHECK(condition, what)                                                                             \
    do {                                                                                                               \
        if (!(condition)) ::ampora::fuzz::fail(std::string(#condition) + ": " + (what));                                \
    } while (0)

// Well-formed UTF-8 after Unicode's table of well-formed byte sequences (written apart from
// the code under test, so that the two do not share a mistake).
inline bool wellFormedUTF8(const std::string& s) {
    size_t i = 0;
    auto in = [&](size_t k, unsigned lo, unsigned hi) {
        if (k >= s.size()) return false;
        unsigned b = static_cast<unsigned char>(s[k]);
        return b >= lo && b <= hi;
    };
    while (i < s.size()) {
        unsigned b = static_cast<unsigned char>(s[i]);
        if (b <= 0x7F) {
            i += 1;
        } else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF)) {
            i += 2;
        } else if (b == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(i + 1, 0x80, 0xBF) &&
                   in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (b == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (b == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (b == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace ampora::fuzz
