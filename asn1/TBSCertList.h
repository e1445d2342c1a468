// The body of an X.509 CRL (RFC 5280 TBSCertList):
//   SEQUENCE { version INTEGER OPTIONAL, signature, issuer, thisUpdate, nextUpdate OPTIONAL,
//   revokedCertificates OPTIONAL, crlExtensions [0] EXPLICIT OPTIONAL }.
// A version of -1 means absent; the optional fields are read up to the body's end, which they must
// reach exactly.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class Extensions;
class Name;
class RevokedCertificates;
class Time;

class TBSCertList {
public:
    TBSCertList();
    TBSCertList(const TBSCertList&) = delete;
    TBSCertList& operator=(const TBSCertList&) = delete;
    ~TBSCertList();

    TBSCertList* clone() const;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copies out (null when absent) and in (null clears).
    AlgorithmIdentifier* getSignature() const;
    void setSignature(const AlgorithmIdentifier* algorithm);
    Name* getIssuer() const;
    void setIssuer(const Name* name);
    Time* getThisUpdate() const;
    void setThisUpdate(const Time* time);
    Time* getNextUpdate() const;
    void setNextUpdate(const Time* time);
    RevokedCertificates* getRevokedCertificates() const;
    void setRevokedCertificates(const RevokedCertificates* list);
    Extensions* getCrlExtensions() const;
    void setCrlExtensions(const Extensions* list);

    const AlgorithmIdentifier* peekSignature() const { return signature.get(); }
    const Name* peekIssuer() const { return issuer.get(); }
    const Time* peekThisUpdate() const { return thisUpdate.get(); }
    const Time* peekNextUpdate() const { return nextUpdate.get(); }
    // The entries themselves, still owned by the body; null when absent.
    RevokedCertificates* peekRevokedCertificates() const { return revokedCertificates.get(); }
    const Extensions* peekCrlExtensions() const { return crlExtensions.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    // nextUpdate, the entries and the extensions, up to the body's end.
    int decodeOptionalFields(Buffer* b, uint32_t end);

    int32_t version = -1;
    std::unique_ptr<AlgorithmIdentifier> signature;
    std::unique_ptr<Name> issuer;
    std::unique_ptr<Time> thisUpdate;
    std::unique_ptr<Time> nextUpdate;
    std::unique_ptr<RevokedCertificates> revokedCertificates;
    std::unique_ptr<Extensions> crlExtensions;
};
