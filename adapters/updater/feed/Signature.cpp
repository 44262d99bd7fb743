/*
 * Turns base64 text into fixed-size keys and signatures, and checks a detached Ed25519 signature
 * against a file's bytes. Both decoders share one template and differ only in the byte count they
 * expect. Decoding and verifying each go through sodiumReady first, because libsodium must be
 * initialised before use.
 */
#include "adapters/updater/feed/Signature.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::updater {
namespace {

bool sodiumReady() {
    // sodium_init returns 1 when the library was already initialised, so 0 and 1 both count as
    // ready. The static keeps the first answer, a failure included.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

template <size_t N> std::optional<std::array<unsigned char, N>> decode(const std::string& base64) {
    if (!sodiumReady() || base64.empty() || base64.size() > 4 * N) return std::nullopt;
    std::array<unsigned char, N> out{};
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), base64.data(), base64.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, the decoder stops at the first foreign character and still reports
    // success, so end must have reached the end of the text. The length test refuses short input,
    // such as 31 bytes for a 32-byte key.
    if (length != N || end != base64.data() + base64.size()) return std::nullopt;
    return out;
}

void setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

} // namespace

std::optional<PublicKey> decodePublicKey(const std::string& base64) { return decode<32>(base64); }

std::optional<Signature> decodeSignature(const std::string& base64) { return decode<64>(base64); }

bool verifyFileSignature(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                         std::string* why) {
    if (!sodiumReady()) {
        setWhy(why, "the signature library cannot start");
        return false;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setWhy(why, std::string("cannot open the archive: ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setWhy(why, "the archive is not a regular file");
        return false;
    }
    const unsigned char* data = nullptr;
    void* mapped = MAP_FAILED;
    size_t size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is checked as an empty message without a
    // mapping, and munmap is skipped below.
    if (size > 0) {
        mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            setWhy(why, std::string("cannot read the archive: ") + std::strerror(errno));
            return false;
        }
        data = static_cast<const unsigned char*>(mapped);
    }
    bool valid = crypto_sign_verify_detached(signature.data(), data, size, key.data()) == 0;
    if (mapped != MAP_FAILED) munmap(mapped, size);
    ::close(fd);
    if (!valid) setWhy(why, "the archive's signature does not match the application's update key");
    return valid;
}

} // namespace ampora::updater
