// Hostile variants of a fixture for any decoder: every proper prefix must fail, also with the rest
// of the fixture still in the storage beyond the written data; random byte flips may decode or
// not, but never read outside the data (the suite runs under the sanitizers), and whatever decodes
// writes what it measures and reads back from it.
#pragma once

#include "Buffer.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The decode of T over a Buffer: 1, 0 or 2 (a content whose certificates failed).
template <class T>
int decodeIn(T& value, Buffer* b) {
    return value.decode(b);
}

template <class T>
void expectRoundTrip(const T& value, const std::string& what) {
    Buffer out;
    value.encode(&out);
    ASSERT_EQ(value.encodedLength(&out), out.getLength()) << what;
    T again;
    ASSERT_EQ(decodeIn(again, &out), 1) << what;
    EXPECT_EQ(out.getPosition(), out.getLength()) << what;
    Buffer second;
    again.encode(&second);
    EXPECT_EQ(second.getLength(), out.getLength()) << what;
    EXPECT_EQ(std::memcmp(second.getData(), out.getData(), out.getLength()), 0) << what;
}

template <class T>
void expectPrefixesFail(const peerkit::Bytes& der, const std::string& name) {
    for (size_t n = 0; n < der.size(); ++n) {
        Buffer attached;
        attached.attach(der.data(), uint32_t(n));
        T cut;
        EXPECT_EQ(decodeIn(cut, &attached), 0) << name << ": prefix of " << n;
        Buffer reused;
        reused.assign(der.data(), uint32_t(der.size()));
        reused.setLength(uint32_t(n));
        T inStorage;
        EXPECT_EQ(decodeIn(inStorage, &reused), 0) << name << ": prefix of " << n << " in storage";
    }
}

template <class T>
void flipBytes(const peerkit::Bytes& der, const std::string& name, int rounds = 300) {
    auto rng = peerkit::seededGenerator();
    for (int round = 0; round < rounds; ++round) {
        peerkit::Bytes flipped = der;
        const int flips = 1 + int(rng() % 3);
        for (int k = 0; k < flips; ++k)
            flipped[rng() % flipped.size()] ^= (unsigned char)(1 + rng() % 255);
        Buffer in;
        in.attach(flipped.data(), uint32_t(flipped.size()));
        T value;
        const int result = decodeIn(value, &in);
        EXPECT_LE(in.getPosition(), in.getCapacity()) << name;
        if (result == 1)
            expectRoundTrip(value, name + ": flipped " + peerkit::toHex(flipped));
    }
}

template <class T>
void expectHostileInputsHandled(const peerkit::Bytes& der, const std::string& name) {
    expectPrefixesFail<T>(der, name);
    flipBytes<T>(der, name);
}
