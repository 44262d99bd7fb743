#pragma once
// Ed25519 signatures of update archives (libsodium). Keys and signatures travel as standard
// base64; the signature covers the archive's bytes exactly as downloaded.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ampora::updater {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// The Info.plist key of the main bundle that holds the base64 public key.
inline constexpr const char* kPublicKeyInfoKey = "AmporaUpdatePublicKey";

std::optional<PublicKey> decodePublicKey(const std::string& base64);
std::optional<Signature> decodeSignature(const std::string& base64);

// True when file's whole content carries signature under key. why says what failed otherwise.
bool verifyFileSignature(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                         std::string* why = nullptr);

} // namespace ampora::updater
