// The DES block function against the published vectors (ECB and CBC over it), single and as
// triple DES with one key three times, in both directions.
#include "primitives/des_block.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace nexa::primitives;
using peerkit::fromHex;
using peerkit::hex;

// A block function of DesBlock values as one of bytes.
template <class F>
peerkit::BlockFunction onBytes(F f) {
    return [f](const unsigned char* in, unsigned char* out) { desStore(f(desLoad(in)), out); };
}

TEST(Des, PublishedVectors) {
    for (const auto& v : peerkit::readVectors("des.vec")) {
        SCOPED_TRACE(v.at("Section") + " " + v.at("Key"));
        uint32_t k[desScheduleWords];
        desKeySchedule(reinterpret_cast<const uint8_t*>(fromHex<std::string>(v.at("Key")).data()),
                       k);
        const std::string in = fromHex<std::string>(v.at("In")),
                          out = fromHex<std::string>(v.at("Out"));
        const std::string iv = v.count("IV") ? fromHex<std::string>(v.at("IV")) : "";
        const std::pair<peerkit::BlockFunction, peerkit::BlockFunction> ciphers[] = {
            {onBytes([&](DesBlock b) { return desEncrypt(b, k); }),
             onBytes([&](DesBlock b) { return desDecrypt(b, k); })},
            {onBytes([&](DesBlock b) { return des3Encrypt(b, k, k, k); }),
             onBytes([&](DesBlock b) { return des3Decrypt(b, k, k, k); })},
        };
        for (const auto& [encrypt, decrypt] : ciphers) {
            EXPECT_EQ(hex(peerkit::chainBlocks(encrypt, 8, in, iv, true)), v.at("Out"));
            EXPECT_EQ(hex(peerkit::chainBlocks(decrypt, 8, out, iv, false)), v.at("In"));
        }
    }
}

}  // namespace
