/*
 * Formats sixteen random bytes from libsodium as uppercase hexadecimal, after fixing the version
 * and variant bits.
 */
#include "base/text/UUID.h"

#include <sodium.h>

#include <cstdio>

namespace ampora::text {

std::string makeUUID() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // Leaves 8, 9, A or B as the first digit: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace ampora::text
