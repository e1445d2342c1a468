/*
 * Backs the value tests with the toolkit's heap results turned into strings, RSA keys made by the
 * openssl command, and a check of a decoded key against decimal text.
 */
#include "ValueTestSupport.h"

#include "BigInteger.h"
#include "RSAPrivateKey.h"

#include <memory>

using namespace peerkit;

std::string ownedText(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? owned.get() : "(null)";
}

std::string ownedHex(unsigned char* bytes, size_t n) {
    std::unique_ptr<unsigned char[]> owned(bytes);
    return owned ? toHex(owned.get(), n) : "(null)";
}

Bytes opensslRsaKey(const TempDir& dir, int bits) {
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
           "rsa_keygen_bits:" + std::to_string(bits), "-out", dir.file("key.pem")});
    // With -traditional openssl writes the bare PKCS#1 structure, without the PKCS#8 wrapping that
    // genpkey put around it in key.pem.
    runOk({"openssl", "rsa", "-in", dir.file("key.pem"), "-traditional", "-outform", "DER", "-out",
           dir.file("key.der")});
    return readFile(dir.file("key.der"));
}

void expectIntegers(const RSAPrivateKey& key, std::istream& decimalLines) {
    const BigInteger values[] = {
        key.getModulus(), key.getPublicExponent(), key.getPrivateExponent(), key.getPrime1(),
        key.getPrime2(),  key.getExponent1(),      key.getExponent2(),       key.getCoefficient()};
    for (const auto& v : values) {
        std::string line;
        // A failed ASSERT leaves only this function, so the caller goes on after a missing line.
        ASSERT_TRUE(std::getline(decimalLines, line));
        EXPECT_EQ(ownedText(v.getText(10)), line);
    }
}
