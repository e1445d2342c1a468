// CMS EncryptedContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER,
// contentEncryptionAlgorithm AlgorithmIdentifier, encryptedContent [0] IMPLICIT OCTET STRING
// OPTIONAL }.
//
// The encrypted content is read as 80 (primitive [0]), as a bare OCTET STRING, or as a constructed
// [0] of OCTET STRING segments (definite, or indefinite as openssl -stream writes it), whose
// segments are joined within the data; it is always written as 80. decodeInPlace leaves a
// primitive content inside the decoded Buffer; clones own theirs.
#pragma once

#include "ContentOctets.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BerFrame;
class Buffer;
class ObjectIdentifier;

class EncryptedContentInfo {
public:
    EncryptedContentInfo();
    EncryptedContentInfo(const EncryptedContentInfo&) = delete;
    EncryptedContentInfo& operator=(const EncryptedContentInfo&) = delete;
    ~EncryptedContentInfo();

    EncryptedContentInfo* clone() const;
    // Replaces contentType by the identifier of the dotted text; null clears.
    void setContentType(const char* oidText);
    // New dotted text (delete[]), null when absent.
    char* getContentType() const;
    const ObjectIdentifier* peekContentType() const { return contentType.get(); }
    // Deep copy out (null when absent) / in (null clears).
    AlgorithmIdentifier* getContentEncryptionAlgorithm() const;
    void setContentEncryptionAlgorithm(const AlgorithmIdentifier* algorithm);
    const AlgorithmIdentifier* peekContentEncryptionAlgorithm() const {
        return contentEncryptionAlgorithm.get();
    }
    // Keeps an owned copy; null leaves none.
    void setEncryptedContent(const unsigned char* bytes, uint32_t n) {
        encryptedContent.set(bytes, n);
    }
    // New copy (delete[]), null when absent.
    unsigned char* getEncryptedContent() const { return encryptedContent.copy(); }
    // The octets themselves: inside the decoded Buffer when borrowed.
    const unsigned char* peekEncryptedContent() const { return encryptedContent.peek(); }
    uint32_t getEncryptedContentLength() const { return encryptedContent.size(); }
    bool isEncryptedContentBorrowed() const { return encryptedContent.isBorrowed(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);
    // The segments of a constructed [0] whose header was read, up to its end.
    int readSegments(Buffer* b, const BerFrame& segments, bool inPlace);
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> contentType;
    std::unique_ptr<AlgorithmIdentifier> contentEncryptionAlgorithm;
    ContentOctets encryptedContent;
};
