// RFC 5544 TimeStampedData (content type 1.2.840.113549.1.9.16.1.31) ::= SEQUENCE { version
// INTEGER, dataUri IA5String OPTIONAL, metaData MetaData OPTIONAL, content OCTET STRING OPTIONAL,
// temporalEvidence Evidence }: a document, held inside or named by a URI (detached when neither),
// with the chain of time-stamps that proves when it existed.
//
// Either length form is read, each end-of-contents only after an indefinite header; DER is
// written. decodeInPlace leaves a primitive content inside the decoded Buffer (a constructed one
// is joined into owned storage), and clones own their content. The decoders give 2 when a token
// of the chain was read without its certificates (see TimeStampAndCRL).
#pragma once

#include "Content.h"
#include "ContentOctets.h"
#include "TextOctets.h"

#include <cstdint>
#include <memory>

class Evidence;
class MetaData;

class TimeStampedData : public Content {
public:
    TimeStampedData();
    ~TimeStampedData() override;

    TimeStampedData* clone() const override;
    void setVersion(int32_t value) { version = value; }
    int32_t getVersion() const { return version; }
    // Copy of the text in (null clears) and out (delete[]; null when absent).
    void setDataUri(const char* uri);
    char* getDataUri() const { return dataUri.newText(); }
    // Copies in (null clears) and out (delete by the caller; null when absent).
    void setMetaData(const MetaData* value);
    MetaData* getMetaData() const;
    const MetaData* peekMetaData() const { return metaData.get(); }
    void setTemporalEvidence(const Evidence* value);
    Evidence* getTemporalEvidence() const;
    const Evidence* peekTemporalEvidence() const { return temporalEvidence.get(); }
    // An owned copy kept (null leaves none); new copy (delete[]) or null; the octets themselves,
    // inside the decoded Buffer when borrowed; the length.
    void setContent(const unsigned char* bytes, uint32_t n) { content.set(bytes, n); }
    unsigned char* getContent() const { return content.copy(); }
    const unsigned char* peekContent() const { return content.peek(); }
    uint32_t getContentLength() const { return content.size(); }
    bool isContentBorrowed() const { return content.isBorrowed(); }

    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

private:
    TimeStampedData(const TimeStampedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);

    int32_t version = 1;
    TextOctets dataUri;
    std::unique_ptr<MetaData> metaData;
    ContentOctets content;
    std::unique_ptr<Evidence> temporalEvidence;
};
