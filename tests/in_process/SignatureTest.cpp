// The update archive's signature: the exact bytes, against the installed bundle's key.

#include "adapters/updater/feed/Signature.h"
#include "tests/in_process/UpdaterFixture.h"

#include <gtest/gtest.h>

#include <sodium.h>

using namespace ampora;
using namespace ampora::updater;
namespace fs = std::filesystem;
using test::UpdaterTest;
using test::base64;

TEST_F(UpdaterTest, SignatureChecksTheExactBytesAgainstTheKey) {
    auto item = archive("v2", {.version = "200"});
    auto file = tmp_ / "v2.tar.xz";
    auto signature = decodeSignature(item.edSignature);
    auto publicKey = decodePublicKey(key());
    // Both decoders return something that can be empty, and the checks below dereference the
    // results, so the test stops here if either is.
    ASSERT_TRUE(signature && publicKey);
    EXPECT_TRUE(verifyFileSignature(file, *signature, *publicKey));

    // A fresh key pair leaves file and signature untouched, so only the key can cause the refusal;
    // the secret half is needed just for the call.
    unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES], otherSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPublic, otherSecret);
    std::string why;
    EXPECT_FALSE(verifyFileSignature(file, *signature, *decodePublicKey(base64(otherPublic, sizeof otherPublic)), &why));
    EXPECT_FALSE(why.empty());

    auto data = test::readFile(file);
    // Flipping one bit in the middle keeps the size the same, so only a check of the content can
    // notice.
    data[data.size() / 2] ^= 1;
    test::writeFile(file, data);
    EXPECT_FALSE(verifyFileSignature(file, *signature, *publicKey));
    // Four base64 characters carry only three bytes, too short for a key of
    // crypto_sign_PUBLICKEYBYTES (32).
    EXPECT_FALSE(decodePublicKey("AAAA"));
}
