// Signed data, the content of every signature envelope: PKCS7SignedData (version 1) and
// CMSSignedData (versions 3 to 5) share the version and the digest algorithms.
//
// Decoders return 2 when the certificates field is present but cannot be read: the digest
// algorithms and the signed content are complete then, while the certificates, revocation lists
// and signer infos are absent.
#pragma once

#include "BerFrame.h"
#include "Buffer.h"
#include "Content.h"

#include <cstdint>
#include <memory>

class DigestAlgorithmIdentifiers;

class SignedData : public Content {
public:
    ~SignedData() override;

    int32_t getVersion() const { return version; }
    // Deep copy out (null when absent) / in (null clears).
    DigestAlgorithmIdentifiers* getDigestAlgorithms() const;
    void setDigestAlgorithms(const DigestAlgorithmIdentifiers* list);
    const DigestAlgorithmIdentifiers* peekDigestAlgorithms() const {
        return digestAlgorithms.get();
    }
    // The version of the signed data at the read position, which does not move; -1 when none.
    static int probeVersion(Buffer* b) { return peekVersion(b); }

protected:
    explicit SignedData(int32_t initialVersion);
    SignedData(const SignedData& other);

    // version INTEGER and digestAlgorithms SET.
    uint32_t headLength(Buffer* b) const;
    void encodeHead(Buffer* b) const;
    // Opens the SEQUENCE and reads the version and the digest algorithms; 1 or 0. The content must
    // follow.
    int decodeHead(Buffer* b, BerFrame* frame);
    // The result of a [0] certificates field at start that could not be read: 2, or 0 when it
    // does not end within the data in either length form (a truncated envelope). The position is
    // set to start.
    static int certificatesFailure(Buffer* b, uint32_t start);
    // [1] revocation lists when present, their signed elements keeping their received bodies in
    // place when asked to; 1 or 0.
    template <class Crls>
    static int decodeCrls(Buffer* b, const BerFrame& frame, bool inPlace,
                          std::unique_ptr<Crls>* crls) {
        if (frame.nextTag(b) != tagCrls)
            return 1;
        crls->reset(new Crls());
        return inPlace ? (*crls)->decodeTaggedInPlace(tagCrls, b)
                       : (*crls)->decodeTagged(tagCrls, b);
    }
    // The signer infos and the end of the SEQUENCE; 1 or 0.
    template <class Signers>
    static int decodeSigners(Buffer* b, const BerFrame& frame, std::unique_ptr<Signers>* signers) {
        if (frame.atEnd(b))
            return 0;
        signers->reset(new Signers());
        return (*signers)->decode(b) && frame.close(b) ? 1 : 0;
    }

    // [0] certificates, [1] revocation lists and the signer infos, each when present.
    template <class Certs, class Crls, class Signers>
    static uint32_t tailLength(Buffer* b, const Certs* certs, const Crls* crls,
                               const Signers* signers) {
        return (certs ? certs->encodedLength(b) : 0) + (crls ? crls->encodedLength(b) : 0) +
               (signers ? signers->encodedLength(b) : 0);
    }
    template <class Certs, class Crls, class Signers>
    static void encodeTail(Buffer* b, const Certs* certs, const Crls* crls,
                           const Signers* signers) {
        if (certs)
            certs->encodeTagged(tagCertificates, b);
        if (crls)
            crls->encodeTagged(tagCrls, b);
        if (signers)
            signers->encode(b);
    }

    static constexpr unsigned char tagCertificates = 0xA0;
    static constexpr unsigned char tagCrls = 0xA1;

    int32_t version;
    std::unique_ptr<DigestAlgorithmIdentifiers> digestAlgorithms;
};
