// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY DEFINED BY
// contentType OPTIONAL }: the outer wrapper of every CMS and PKCS#7 envelope.
//
// The decoders choose the content's class by contentType and, for signed and digested data, by the
// version at the head of the content: signed data 1 is PKCS#7, 3, 4 and 5 are CMS; digested data
// 0 is PKCS#7, 2 and 4 are CMS. They read both length forms (one end-of-contents for each
// indefinite header) and return 0, 1, or 2 when a signed content's certificates failed (nothing
// after them is read then). An unknown content type fails with contentType kept, and so does an
// envelope nested more than 32 ContentInfo levels deep (through signed or digested data).
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Content;
class ObjectIdentifier;

class ContentInfo {
public:
    ContentInfo();
    // contentType from dotted text.
    explicit ContentInfo(const char* oidText);
    ContentInfo(const ContentInfo&) = delete;
    ContentInfo& operator=(const ContentInfo&) = delete;
    virtual ~ContentInfo();

    // A plain ContentInfo with a copy of the type and a clone of the content.
    virtual ContentInfo* clone() const;
    // 30 80, the identifier, A0 80 and the content's DER with 00 00 when there is content, 00 00.
    virtual uint32_t encodedLengthIndefinite(Buffer* b) const;
    virtual void encodeIndefinite(Buffer* b) const;
    virtual uint32_t encodedLength(Buffer* b) const;
    virtual void encode(Buffer* b) const;
    virtual int decode(Buffer* b);
    // As decode, the content decoded in place (see Content).
    virtual int decodeInPlace(Buffer* b);
    // As decode or decodeInPlace, for the content a PKCS#7 signed data carries: a content type
    // outside the table is read as plain data (an OCTET STRING), as CMS keeps an encapsulated
    // content of any type.
    int decodeSignedContent(Buffer* b, bool inPlace);

    // Replaces contentType by the identifier of the dotted text; null clears.
    void setContentType(const char* oidText);
    // New dotted text (delete[]), null when absent.
    char* getContentType() const;
    const ObjectIdentifier* peekContentType() const { return contentType.get(); }
    // 255 when contentType is the one named, else 0 (also when absent).
    unsigned char hasContentType(const char* oidText) const;
    // Keeps a clone of the content; null leaves none.
    void setContent(const Content* value);
    // A clone (delete by the caller), null when none.
    Content* getContent() const;
    // The content itself, still owned by this object.
    Content* peekContent() const { return content.get(); }

private:
    int decodeWith(Buffer* b, bool inPlace, bool otherTypesAsData);
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> contentType;
    std::unique_ptr<Content> content;
};
