/*
 * Holds the shared half of a keyed MAC: the key, a copy of the parameter and a borrowed digest.
 * Both mac overloads go through computeMac and both final overloads through finishMac. These two
 * hooks return false here, so a derived class has to override them before a result can come out.
 */
#include "PasswordBasedMac.h"

#include "PBMParameter.h"

namespace nexa {

PasswordBasedMac::PasswordBasedMac() = default;

PasswordBasedMac::~PasswordBasedMac() = default;

void PasswordBasedMac::reset() {
    key.reset();
    parameter.reset();
}

void PasswordBasedMac::setPassword(const unsigned char*, size_t) {}

void PasswordBasedMac::setKey(const unsigned char* newKey, size_t length) {
    if (newKey == nullptr)
        key.reset();
    else
        key.emplace(newKey, newKey + length);
}

void PasswordBasedMac::update(const unsigned char*, size_t) {}

bool PasswordBasedMac::mac(const unsigned char* data, size_t length, unsigned char* out) {
    return computeMac(data, length, out);
}

bool PasswordBasedMac::final(unsigned char* out) {
    return finishMac(out);
}

DigestInfo* PasswordBasedMac::mac(const unsigned char* data, size_t length) {
    unsigned char out[64];
    if (!computeMac(data, length, out))
        return nullptr;
    // The digest is dereferenced here, so computeMac may return true only when one is set, and
    // macLength must fit the 64 bytes of out; SHA-1 takes 20 of them.
    DigestInfo* info = digest->digestInfoOf(out, macLength);
    wipe(out, sizeof out);
    return info;
}

DigestInfo* PasswordBasedMac::final() {
    unsigned char out[64];
    if (!finishMac(out))
        return nullptr;
    DigestInfo* info = digest->digestInfoOf(out, macLength);
    wipe(out, sizeof out);
    return info;
}

void PasswordBasedMac::setDigestAndParameter(MessageDigest* newDigest,
                                             const PBMParameter* newParameter) {
    setDigest(newDigest);
    parameter.reset(newParameter != nullptr ? static_cast<PBMParameter*>(newParameter->clone())
                                            : nullptr);
}

AlgorithmIdentifier* PasswordBasedMac::getMacAlgorithm() const {
    return parameter ? parameter->getMac() : nullptr;
}

void PasswordBasedMac::setDigest(MessageDigest* newDigest) {
    digest = newDigest;
    // The length is captured once here, and a null digest makes it 0.
    macLength = digest != nullptr ? digest->getLength() : 0;
}

bool PasswordBasedMac::computeMac(const unsigned char*, size_t, unsigned char*) {
    return false;
}

bool PasswordBasedMac::finishMac(unsigned char*) {
    return false;
}

}  // namespace nexa
