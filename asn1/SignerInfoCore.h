// The layout shared by the signer infos of CMS and PKCS#7: SEQUENCE { version INTEGER, the
// signer's identifier, digestAlgorithm, [0] IMPLICIT signed attributes OPTIONAL,
// signatureAlgorithm, signature OCTET STRING, [1] IMPLICIT unsigned attributes OPTIONAL }.
//
// The signed attributes are kept as a decoded list in received order with raw values; the bytes a
// signature covers are that list's Attributes::encode (0x31 in place of [0]). Both length forms are
// read, so an indefinite signer info keeps its unsigned attributes (time-stamps,
// counter-signatures). An absent signature is written as NULL (05 00).
#pragma once

#include "OwnedBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Attributes;
class Buffer;

template <class Identifier>
class SignerInfoCore {
public:
    SignerInfoCore& operator=(const SignerInfoCore&) = delete;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copy out (null when absent); in from a copy or from dotted text with NULL parameters;
    // null clears.
    AlgorithmIdentifier* getDigestAlgorithm() const;
    void setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
    void setDigestAlgorithm(const char* oidText);
    void setDigestAlgorithm(std::nullptr_t);
    const AlgorithmIdentifier* peekDigestAlgorithm() const { return digestAlgorithm.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

protected:
    explicit SignerInfoCore(int32_t initialVersion);
    SignerInfoCore(const SignerInfoCore& other);
    ~SignerInfoCore();

    static void keepAlgorithm(std::unique_ptr<AlgorithmIdentifier>* member, const char* oidText);

    int32_t version;
    std::unique_ptr<Identifier> identifier;
    std::unique_ptr<AlgorithmIdentifier> digestAlgorithm;
    std::unique_ptr<Attributes> signedAttributes;
    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    OwnedBytes signature;
    std::unique_ptr<Attributes> unsignedAttributes;

private:
    uint32_t contentLength(Buffer* b) const;
};
