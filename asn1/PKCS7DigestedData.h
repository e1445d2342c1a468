// PKCS#7 DigestedData (RFC 2315), version 0: SEQUENCE { version, digestAlgorithm, contentInfo,
// digest OCTET STRING }. A 2 from the inner content is passed on.
#pragma once

#include "DigestedData.h"

class ContentInfo;

class PKCS7DigestedData : public DigestedData {
public:
    PKCS7DigestedData();
    ~PKCS7DigestedData() override;

    PKCS7DigestedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    // Deep copy out (null when absent) / in (null clears).
    ContentInfo* getContentInfo() const;
    void setContentInfo(const ContentInfo* value);
    ContentInfo* peekContentInfo() const { return contentInfo.get(); }

private:
    PKCS7DigestedData(const PKCS7DigestedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<ContentInfo> contentInfo;
};
