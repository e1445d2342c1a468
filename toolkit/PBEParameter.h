// PKCS#5 PBEParameter, the same form as PKCS#12 pbeParams:
// SEQUENCE { salt OCTET STRING, iterationCount INTEGER }.
#pragma once

#include "AlgorithmParameter.h"
#include "OwnedBytes.h"

class PBEParameter : public AlgorithmParameter {
public:
    PBEParameter();

    // A copy of n bytes; null clears (an absent salt is written as NULL).
    void setSalt(const unsigned char* salt, unsigned n);
    void setSalt8(const unsigned char* salt);
    // New copy (delete[]), null when absent.
    unsigned char* getSalt() const { return salt.copy(); }
    unsigned getSaltLength() const { return salt.size(); }
    void setIterationCount(int count) { iterationCount = count; }
    int getIterationCount() const { return iterationCount; }

    AlgorithmParameter* clone() const override;
    void encode(Buffer* b) const override;
    // The salt may be a primitive or constructed OCTET STRING, or NULL.
    unsigned char decode(Buffer* b) override;
    uint32_t encodedLength(Buffer* b) const override;

private:
    uint32_t contentLength(Buffer* b) const;

    OwnedBytes salt;
    int32_t iterationCount;
};
