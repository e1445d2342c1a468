// EncryptedData ::= SEQUENCE { version INTEGER (0 by default), encryptedContentInfo }, the
// content type 1.2.840.113549.1.7.6. Both length forms are read, each indefinite header with its
// end-of-contents.
#pragma once

#include "Content.h"

#include <cstdint>
#include <memory>

class EncryptedContentInfo;

class EncryptedData : public Content {
public:
    EncryptedData();
    ~EncryptedData() override;

    EncryptedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copy out (null when absent) / in (null clears).
    EncryptedContentInfo* getEncryptedContentInfo() const;
    void setEncryptedContentInfo(const EncryptedContentInfo* value);
    const EncryptedContentInfo* peekEncryptedContentInfo() const {
        return encryptedContentInfo.get();
    }

private:
    EncryptedData(const EncryptedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);

    int32_t version = 0;
    std::unique_ptr<EncryptedContentInfo> encryptedContentInfo;
};
