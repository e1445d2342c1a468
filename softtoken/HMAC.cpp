/*
 * Computes a MAC as two hashes, an inner one over the padded key and the message and an outer one
 * over the padded key and the inner result. In streamed use the first update opens the inner hash
 * and finishMac closes it; computeMac does both at once. One digest object serves both hashes and
 * the key derivation, and started tells whether the inner hash is open.
 */
#include "HMAC.h"

#include "PBMParameter.h"

#include <cstring>
#include <memory>

namespace nexa {

namespace {
constexpr uint8_t innerPad = 0x36, outerPad = 0x5c;
}

HMAC::~HMAC() {
    wipe(pad, sizeof pad);
}

void HMAC::reset() {
    wipe(pad, sizeof pad);
    started = false;
}

void HMAC::shortenKey() {
    // With a 64-byte block, a 64-byte key stays and a 65-byte key is replaced. This runs the
    // shared digest, so it must come before the inner hash starts.
    if (key->size() > blockLength()) {
        SecretBytes shortened(macLength);
        digest->digest(key->data(), key->size(), shortened.data());
        key = std::move(shortened);
    }
}

void HMAC::fillPad(uint8_t value) {
    // Filling the whole block first makes a short key count as zero-padded. The key must already
    // fit the block, or the loop would run past it.
    std::memset(pad, value, blockLength());
    for (size_t i = 0; i < key->size(); ++i)
        pad[i] ^= (*key)[i];
}

void HMAC::startInner() {
    shortenKey();
    fillPad(innerPad);
    digest->reset();
    digest->update(pad, blockLength());
    started = true;
}

void HMAC::update(const unsigned char* data, size_t length) {
    if (digest == nullptr || !key)
        return;
    if (!started)
        startInner();
    digest->update(data, length);
}

bool HMAC::finishMac(unsigned char* out) {
    if (digest == nullptr || !key)
        return false;
    // Finishing without an update gives the MAC of an empty message.
    if (!started)
        startInner();
    uint8_t inner[64];
    // The inner result has to leave the digest before the reset below discards it.
    digest->final(inner);
    fillPad(outerPad);
    digest->reset();
    digest->update(pad, blockLength());
    digest->update(inner, macLength);
    digest->final(out);
    wipe(inner, sizeof inner);
    return true;
}

bool HMAC::computeMac(const unsigned char* data, size_t length, unsigned char* out) {
    if (digest == nullptr || !key)
        return false;
    // A one-shot MAC leaves the streaming flag as it found it.
    bool streaming = started;
    startInner();
    digest->update(data, length);
    finishMac(out);
    started = streaming;
    return true;
}

bool HMAC::setPasswordWithSalt(const unsigned char* password, size_t length,
                               const unsigned char* salt, size_t saltLength,
                               int32_t iterationCount) {
    // The old key goes first, so a failed derivation cannot leave it in use.
    key.reset();
    if (digest == nullptr)
        return false;
    digest->reset();
    if (iterationCount >= 1) {
        SecretBytes t(macLength);
        digest->update(password, length);
        digest->update(salt, saltLength);
        digest->final(t.data());
        // The first hash above counts as one iteration, so a count of 3 runs this loop twice.
        for (int32_t i = 1; i < iterationCount; ++i)
            digest->digest(t.data(), t.size(), t.data());
        key = std::move(t);
    } else if (length > blockLength()) {
        SecretBytes t(macLength);
        digest->digest(password, length, t.data());
        key = std::move(t);
    } else {
        key.emplace(password, password + length);
    }
    return true;
}

void HMAC::setPassword(const unsigned char* password, size_t length) {
    if (!parameter) {
        key.reset();
        return;
    }
    // The salt array is owned here and freed on return.
    std::unique_ptr<unsigned char[]> salt(parameter->getSalt());
    setPasswordWithSalt(password, length, salt.get(), parameter->getSaltLength(),
                        parameter->getIterationCount());
}

}  // namespace nexa
