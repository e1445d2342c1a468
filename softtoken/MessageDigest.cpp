/*
 * Builds one-shot digests and DigestInfo results on reset, update and finish, and looks up digest
 * lengths by type or identifier. A one-shot digest resets first and so drops a message being
 * streamed, while final only closes what update has taken in. Results returned by pointer belong
 * to the caller.
 */
#include "MessageDigest.h"

#include "AlgorithmIdentifier.h"
#include "DigestInfo.h"
#include "SecretBytes.h"

#include <cstring>

namespace nexa {

MessageDigest::MessageDigest(uint8_t type, const char* oid)
    : type(type), oid(oid), algorithm(std::make_unique<AlgorithmIdentifier>(oid, 255)) {}

MessageDigest::~MessageDigest() = default;

AlgorithmIdentifier* MessageDigest::getAlgorithmIdentifier() const {
    // A clone keeps the caller from holding the object that algorithm owns.
    return algorithm->clone();
}

DigestInfo* MessageDigest::digestInfoOf(const unsigned char* result, unsigned length) const {
    auto info = std::make_unique<DigestInfo>();
    info->setAlgorithm(algorithm.get());
    info->setDigest(result, length);
    // Until this release the unique_ptr frees the object if a setter throws.
    return info.release();
}

void MessageDigest::final(unsigned char* out) {
    finish(out);
}

DigestInfo* MessageDigest::final() {
    // 64 bytes hold the longest result in the length tables, that of type 7.
    unsigned char out[64];
    finish(out);
    DigestInfo* info = digestInfoOf(out, getLength());
    wipe(out, sizeof out);
    return info;
}

DigestInfo* MessageDigest::digest(const unsigned char* data, uint64_t length) {
    unsigned char out[64];
    digest(data, length, out);
    DigestInfo* info = digestInfoOf(out, getLength());
    wipe(out, sizeof out);
    return info;
}

void MessageDigest::digest(const unsigned char* data, uint64_t length, unsigned char* out) {
    reset();
    update(data, length);
    finish(out);
}

void MessageDigest::digestContinued(const unsigned char* data, uint64_t length,
                                    unsigned char* out) {
    // This is a plain digest here, reset included, so nothing from earlier calls is carried on.
    digest(data, length, out);
}

// An unknown type gives 0, so a caller must test for it before using the length.
unsigned MessageDigest::lengthOfType(int type) {
    switch (type) {
    case 2:
    case 12:
        return 16;
    case 3:
    case 4:
    case 13:
    case 14:
        return 20;
    case 5:
        return 32;
    case 6:
        return 48;
    case 7:
        return 64;
    default:
        return 0;
    }
}

unsigned MessageDigest::lengthOfAlgorithm(const char* oid) {
    static const struct {
        const char* oid;
        unsigned length;
    } known[] = {
        {"1.2.840.113549.2.5", 16},     {"1.3.14.3.2.26", 20},
        {"1.3.36.3.2.1", 20},           {"2.16.840.1.101.3.4.2.1", 32},
        {"2.16.840.1.101.3.4.2.2", 48}, {"2.16.840.1.101.3.4.2.3", 64},
    };
    // strcmp needs a real string, so null gets the same 0 as an unlisted identifier.
    if (oid == nullptr)
        return 0;
    for (const auto& k : known)
        if (std::strcmp(oid, k.oid) == 0)
            return k.length;
    return 0;
}

}  // namespace nexa
