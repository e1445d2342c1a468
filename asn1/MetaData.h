// RFC 5544 MetaData ::= SEQUENCE { hashProtected BOOLEAN, fileName UTF8String OPTIONAL, mediaType
// IA5String OPTIONAL, otherMetaData Attributes OPTIONAL }. When hashProtected is set, the DER that
// encode writes is digested with the content, so texts keep their octets as received and the
// attributes their received order and tag: a SET as RFC 5544 has it, or the SEQUENCE some
// producers write (asn1crypto among them). hashProtected keeps the byte read and is always
// written.
//
// Either length form is read. A definite MetaData succeeds at its declared end whatever follows
// the members it knows, so nothing inside it is read as the content or the evidence.
#pragma once

#include "TextOctets.h"

#include <cstdint>
#include <memory>

class Attributes;
class Buffer;

class MetaData {
public:
    MetaData();
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;
    ~MetaData();

    MetaData* clone() const;
    void setHashProtected(unsigned char flag) { hashProtected = flag; }
    unsigned char getHashProtected() const { return hashProtected; }
    // Copies of the texts in (null clears) and out (delete[]; null when absent).
    void setFileName(const char* text);
    char* getFileName() const { return fileName.newText(); }
    void setMediaType(const char* text);
    char* getMediaType() const { return mediaType.newText(); }
    // Copy in (null clears; written as a SET) and out (delete by the caller; null when absent).
    void setOtherMetaData(const Attributes* attributes);
    Attributes* getOtherMetaData() const;
    const Attributes* peekOtherMetaData() const { return otherMetaData.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    unsigned char hashProtected = 0;
    TextOctets fileName;
    TextOctets mediaType;
    std::unique_ptr<Attributes> otherMetaData;
    unsigned char otherMetaDataTag = 0x31;
};
