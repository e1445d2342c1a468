/*
 * Carries one 32-bit key size as a bare DER INTEGER, leaving reading, writing and measuring to the
 * buffer's integer routines.
 */
#include "RSAParameter.h"

#include "Buffer.h"

RSAParameter::RSAParameter() : keySize(0) {}

AlgorithmParameter* RSAParameter::clone() const {
    return new RSAParameter(*this);
}

void RSAParameter::encode(Buffer* b) const {
    b->writeInteger(keySize);
}

unsigned char RSAParameter::decode(Buffer* b) {
    return b->readInteger(&keySize) ? 1 : 0;
}

uint32_t RSAParameter::encodedLength(Buffer* b) const {
    return b->integerEncodedLength(keySize);
}
