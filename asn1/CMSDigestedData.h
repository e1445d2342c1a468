// CMS DigestedData (RFC 5652), versions 2 and 4 (4 by default): SEQUENCE { version,
// digestAlgorithm, encapContentInfo, digest OCTET STRING }.
#pragma once

#include "DigestedData.h"

class EncapsulatedContentInfo;

class CMSDigestedData : public DigestedData {
public:
    CMSDigestedData();
    ~CMSDigestedData() override;

    CMSDigestedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    // Deep copy out (null when absent) / in (null clears).
    EncapsulatedContentInfo* getEncapContentInfo() const;
    void setEncapContentInfo(const EncapsulatedContentInfo* value);
    const EncapsulatedContentInfo* peekEncapContentInfo() const { return encapContentInfo.get(); }

private:
    CMSDigestedData(const CMSDigestedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<EncapsulatedContentInfo> encapContentInfo;
};
