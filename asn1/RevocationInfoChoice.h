// CMS RevocationInfoChoice ::= CHOICE { crl CertificateList, other [1] IMPLICIT
// OtherRevocationInfoFormat }. The encoder writes the CRL when one is held, otherwise the other
// format.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class CertificateList;
class OtherRevocationInfoFormat;

class RevocationInfoChoice {
public:
    RevocationInfoChoice();
    RevocationInfoChoice(const RevocationInfoChoice&) = delete;
    RevocationInfoChoice& operator=(const RevocationInfoChoice&) = delete;
    ~RevocationInfoChoice();

    RevocationInfoChoice* clone() const;
    // Deep copies out (null when not held) and in (null clears).
    CertificateList* getCrl() const;
    void setCrl(const CertificateList* crl);
    const CertificateList* peekCrl() const { return crl.get(); }
    OtherRevocationInfoFormat* getOther() const;
    void setOther(const OtherRevocationInfoFormat* value);
    const OtherRevocationInfoFormat* peekOther() const { return other.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // [1] gives the other format; anything else is read as a CRL.
    int decode(Buffer* b);
    // As decode, a CRL keeping its received body in place (SignedStructure).
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<CertificateList> crl;
    std::unique_ptr<OtherRevocationInfoFormat> other;
};
