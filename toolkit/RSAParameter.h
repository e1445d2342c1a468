// KeySize ::= INTEGER, the parameters of the X.500 RSA algorithm 2.5.8.1.1.
#pragma once

#include "AlgorithmParameter.h"

class RSAParameter : public AlgorithmParameter {
public:
    RSAParameter();

    void setKeySize(int size) { keySize = size; }
    int getKeySize() const { return keySize; }

    AlgorithmParameter* clone() const override;
    void encode(Buffer* b) const override;
    // At most 4 content bytes, sign-extended.
    unsigned char decode(Buffer* b) override;
    uint32_t encodedLength(Buffer* b) const override;

private:
    int32_t keySize;
};
