// RFC 3161 MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET
// STRING }. An algorithm received as a bare OBJECT IDENTIFIER is held with NULL parameters, so it
// is written as SEQUENCE { OID, NULL }; an absent hashedMessage is written as NULL. Definite
// lengths only; the SEQUENCE must be used up.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;

class MessageImprint {
public:
    MessageImprint();
    MessageImprint(const MessageImprint&) = delete;
    MessageImprint& operator=(const MessageImprint&) = delete;
    ~MessageImprint();

    MessageImprint* clone() const;
    // From dotted text (NULL parameters) or a copy (null clears); deep copy out (delete by the
    // caller), null when absent.
    void setHashAlgorithm(const char* oidText);
    void setHashAlgorithm(const AlgorithmIdentifier* algorithm);
    AlgorithmIdentifier* getHashAlgorithm() const;
    const AlgorithmIdentifier* peekHashAlgorithm() const { return hashAlgorithm.get(); }
    // A copy kept (null clears); new copy (delete[]) or null; the length.
    void setHashedMessage(const unsigned char* bytes, uint32_t n) { hashedMessage.set(bytes, n); }
    unsigned char* getHashedMessage() const { return hashedMessage.copy(); }
    const unsigned char* peekHashedMessage() const { return hashedMessage.get(); }
    uint32_t getHashedMessageLength() const { return hashedMessage.size(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> hashAlgorithm;
    OwnedBytes hashedMessage;
};
