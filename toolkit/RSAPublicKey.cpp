/*
 * Holds an RSA modulus and public exponent and converts them to and from a DER SEQUENCE of two
 * INTEGERs.
 */
#include "RSAPublicKey.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

RSAPublicKey::RSAPublicKey() : Key(rsaPublicKeyType) {}

RSAPublicKey::RSAPublicKey(const BigInteger& modulus, const BigInteger& publicExponent)
    : Key(rsaPublicKeyType), publicExponent(publicExponent), modulus(modulus) {}

void RSAPublicKey::setModulus(const unsigned char* bytes, int n) {
    // A negative count becomes 0 instead of wrapping to a huge unsigned length.
    modulus.setBytes(bytes, n > 0 ? uint32_t(n) : 0);
}

void RSAPublicKey::setPublicExponent(const unsigned char* bytes, int n) {
    publicExponent.setBytes(bytes, n > 0 ? uint32_t(n) : 0);
}

unsigned char RSAPublicKey::isValid() const {
    return modulus.isMinimal() & publicExponent.isMinimal();
}

unsigned char* RSAPublicKey::getKeyBytes() const {
    return nullptr;
}

unsigned RSAPublicKey::getKeyLength() const {
    return 0;
}

Key* RSAPublicKey::clone() const {
    // Assignment keeps how each component was read, so the copy encodes the same bytes.
    auto* copy = new RSAPublicKey();
    copy->publicExponent = publicExponent;
    copy->modulus = modulus;
    return copy;
}

unsigned RSAPublicKey::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(modulus.encodedLength(b) + publicExponent.encodedLength(b));
}

void RSAPublicKey::encode(Buffer* b) const {
    // The header states the content size before any content is written, so this sum must cover
    // exactly the integers encoded below, in their as-read form.
    b->writeSequenceHeader(modulus.encodedLength(b) + publicExponent.encodedLength(b));
    modulus.encode(b);
    publicExponent.encode(b);
}

unsigned char RSAPublicKey::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !modulus.decodeLenient(b) ||
        b->getPosition() > end || !publicExponent.decodeLenient(b))
        return 0;
    // Equality rejects both an exponent that runs past the SEQUENCE and content left over inside
    // it, such as a third INTEGER.
    return b->getPosition() == end ? 1 : 0;
}
