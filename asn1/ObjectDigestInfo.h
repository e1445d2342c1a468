// RFC 3281 ObjectDigestInfo ::= SEQUENCE { digestedObjectType ENUMERATED { publicKey (0),
// publicKeyCert (1), otherObjectTypes (2) }, otherObjectTypeID OBJECT IDENTIFIER OPTIONAL,
// digestAlgorithm AlgorithmIdentifier, objectDigest BIT STRING }.
#pragma once

#include "OwnedBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class ObjectIdentifier;

class ObjectDigestInfo {
public:
    ObjectDigestInfo();
    ObjectDigestInfo(const ObjectDigestInfo&) = delete;
    ObjectDigestInfo& operator=(const ObjectDigestInfo&) = delete;
    ~ObjectDigestInfo();

    ObjectDigestInfo* clone() const;
    unsigned char getDigestedObjectType() const { return digestedObjectType; }
    void setDigestedObjectType(unsigned char value) { digestedObjectType = value; }
    // Copy out (null when absent); in from a copy or from dotted text; null clears.
    ObjectIdentifier* getOtherObjectTypeID() const;
    void setOtherObjectTypeID(const ObjectIdentifier* oid);
    void setOtherObjectTypeID(const char* oidText);
    void setOtherObjectTypeID(std::nullptr_t);
    // Deep copy out (null when absent); in from a copy or from dotted text with NULL parameters;
    // null clears.
    AlgorithmIdentifier* getDigestAlgorithm() const;
    void setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
    void setDigestAlgorithm(const char* oidText);
    void setDigestAlgorithm(std::nullptr_t);
    // New dotted text of the digest algorithm (delete[]), null when none.
    char* getDigestAlgorithmText() const;
    // The digest's bytes: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getObjectDigest() const { return objectDigest.copy(); }
    uint32_t getObjectDigestLength() const { return objectDigest.size(); }
    const unsigned char* peekObjectDigest() const { return objectDigest.get(); }
    void setObjectDigest(const unsigned char* bytes, uint32_t n) { objectDigest.set(bytes, n); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    int decode(Buffer* b);
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    unsigned char digestedObjectType = 0;
    std::unique_ptr<ObjectIdentifier> otherObjectTypeID;
    std::unique_ptr<AlgorithmIdentifier> digestAlgorithm;
    OwnedBytes objectDigest;
};
