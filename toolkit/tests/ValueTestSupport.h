// Helpers of the value-type tests: encodings as hex, owned results, and RSA keys made by openssl.
#pragma once

#include "Buffer.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <istream>
#include <string>

class RSAPrivateKey;

// The value's DER as hex; its encodedLength must agree with what it wrote.
template <class T>
std::string encodedHex(const T& value) {
    Buffer b;
    value.encode(&b);
    EXPECT_EQ(value.encodedLength(&b), b.getLength());
    return peerkit::toHex(b.getData(), b.getLength());
}

// Takes a new text or array returned by the code under test, frees it, and gives its content;
// "(null)" for none.
std::string ownedText(char* text);
std::string ownedHex(unsigned char* bytes, size_t n);

// An RSA key of the given size made by openssl as dir/key.pem; returns its PKCS#1 DER (also
// written to dir/key.der).
peerkit::Bytes opensslRsaKey(const peerkit::TempDir& dir, int bits);

// The key's eight integers in PKCS#1 order equal the decimal numbers on the next eight lines.
void expectIntegers(const RSAPrivateKey& key, std::istream& decimalLines);
