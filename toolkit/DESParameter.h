// The toolkit's own DES-CBC parameters: SEQUENCE { iv OCTET STRING }. Not the bare OCTET STRING
// of PKCS#5 and RFC 3370: the toolkit writes and reads its own form.
#pragma once

#include "AlgorithmParameter.h"
#include "OwnedBytes.h"

class DESParameter : public AlgorithmParameter {
public:
    DESParameter();

    // A copy of n bytes; null clears.
    void setIv(const unsigned char* iv, unsigned n);
    void setIv8(const unsigned char* iv);
    // New copy (delete[]), null when absent.
    unsigned char* getIv() const { return iv.copy(); }
    unsigned getIvLength() const { return iv.size(); }

    AlgorithmParameter* clone() const override;
    void encode(Buffer* b) const override;
    unsigned char decode(Buffer* b) override;
    uint32_t encodedLength(Buffer* b) const override;

private:
    OwnedBytes iv;
};
