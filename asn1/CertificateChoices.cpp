/*
 * Holds the alternatives of a CMS certificate choice, each in its own owned pointer, and reads or
 * writes one of them by its tag. Decoding clears all of them, peeks at the tag and fills the
 * matching one. Encoding takes the first one held in a fixed order, which encodedLength must
 * follow as well. The tag of a version 2 attribute certificate is remembered, so that one read
 * under [1] is written back the same way.
 */
#include "CertificateChoices.h"

#include "AttributeCertificate.h"
#include "AttributeCertificateV1.h"
#include "Buffer.h"
#include "Certificate.h"
#include "ExtendedCertificate.h"
#include "OtherCertificateFormat.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagCertificate = 0x30;
constexpr unsigned char tagExtendedCertificate = 0xA0;
constexpr unsigned char tagV1AttrCert = 0xA1;
constexpr unsigned char tagV2AttrCert = 0xA2;
constexpr unsigned char tagOther = 0xA3;

// A new signed alternative decoded under its tag; the decoder's result.
template <class T>
int decodeInto(std::unique_ptr<T>* member, unsigned char tag, Buffer* b, bool inPlace) {
    // The new object is in place before it is decoded, so after a failure the member is not null;
    // the result, not the pointer, tells whether the decode worked.
    member->reset(new T());
    return inPlace ? (*member)->decodeTaggedInPlace(tag, b) : (*member)->decodeTagged(tag, b);
}

// True when the tagged attribute certificate at the position has an info of version v2 (1); the
// position does not move.
bool holdsVersionTwoInfo(Buffer* b) {
    const uint32_t start = b->getPosition();
    unsigned char tag, definite;
    uint32_t length;
    int32_t version;
    // Steps over the outer tag's header and the info's SEQUENCE header, then reads the first
    // INTEGER. A1 len 30 len 02 01 01 gives true; 02 01 00 gives false, and so does an info that
    // starts with something other than an INTEGER, as a version 1 info does when it leaves out its
    // default version.
    bool two = b->readHeaderForm(&tag, &length, &definite) &&
               b->readSequenceHeaderForm(&length, &definite) && b->readInteger(&version) &&
               version == 1;
    // Reached after a failed read too, so the real decoder always starts at the outer tag.
    b->setPosition(start);
    return two;
}
}  // namespace

CertificateChoices::CertificateChoices() : v2AttrCertTag(tagV2AttrCert) {}

CertificateChoices::~CertificateChoices() = default;

CertificateChoices* CertificateChoices::clone() const {
    auto* copy = new CertificateChoices();
    copy->setCertificate(certificate.get());
    copy->setExtendedCertificate(extendedCertificate.get());
    copy->setV1AttrCert(v1AttrCert.get());
    copy->setV2AttrCert(v2AttrCert.get());
    // Must come after setV2AttrCert, which sets the tag back to A2; in the other order a
    // certificate read under A1 would be cloned as A2.
    copy->v2AttrCertTag = v2AttrCertTag;
    copy->setOther(other.get());
    return copy;
}

Certificate* CertificateChoices::getCertificate() const {
    return cloneOf(certificate);
}

void CertificateChoices::setCertificate(const Certificate* value) {
    keepCopy(&certificate, value);
}

ExtendedCertificate* CertificateChoices::getExtendedCertificate() const {
    return cloneOf(extendedCertificate);
}

void CertificateChoices::setExtendedCertificate(const ExtendedCertificate* value) {
    keepCopy(&extendedCertificate, value);
}

AttributeCertificateV1* CertificateChoices::getV1AttrCert() const {
    return cloneOf(v1AttrCert);
}

void CertificateChoices::setV1AttrCert(const AttributeCertificateV1* value) {
    keepCopy(&v1AttrCert, value);
}

AttributeCertificate* CertificateChoices::getV2AttrCert() const {
    return cloneOf(v2AttrCert);
}

void CertificateChoices::setV2AttrCert(const AttributeCertificate* value) {
    keepCopy(&v2AttrCert, value);
    // A certificate set by the caller goes out under the standard [2], even if the one it replaces
    // was read under [1].
    v2AttrCertTag = tagV2AttrCert;
}

OtherCertificateFormat* CertificateChoices::getOther() const {
    return cloneOf(other);
}

void CertificateChoices::setOther(const OtherCertificateFormat* value) {
    keepCopy(&other, value);
}

// Tests the alternatives in the same order as encode. If a certificate and an other format are
// both held, both methods use the certificate; a different order would give a length that does not
// fit the bytes written.
uint32_t CertificateChoices::encodedLength(Buffer* b) const {
    // Every tag is one byte, so a tagged alternative is as long as its SEQUENCE.
    if (certificate)
        return certificate->encodedLength(b);
    if (extendedCertificate)
        return extendedCertificate->encodedLength(b);
    if (v1AttrCert)
        return v1AttrCert->encodedLength(b);
    if (v2AttrCert)
        return v2AttrCert->encodedLength(b);
    return other ? other->encodedLength(b) : 0;
}

// The plain certificate keeps its own SEQUENCE tag, while the others have theirs replaced by the
// context tag. With nothing held, nothing is written, matching the length of 0.
void CertificateChoices::encode(Buffer* b) const {
    if (certificate)
        certificate->encode(b);
    else if (extendedCertificate)
        extendedCertificate->encodeTagged(tagExtendedCertificate, b);
    else if (v1AttrCert)
        v1AttrCert->encodeTagged(tagV1AttrCert, b);
    else if (v2AttrCert)
        v2AttrCert->encodeTagged(v2AttrCertTag, b);
    else if (other)
        other->encodeTagged(tagOther, b);
}

int CertificateChoices::decode(Buffer* b) {
    return decodeWith(b, false);
}

int CertificateChoices::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int CertificateChoices::decodeWith(Buffer* b, bool inPlace) {
    // All alternatives are cleared, not just the one about to be read, because encode prefers the
    // earlier ones: a certificate left from before would be written instead of a newly read
    // attribute certificate.
    certificate.reset();
    extendedCertificate.reset();
    v1AttrCert.reset();
    v2AttrCert.reset();
    v2AttrCertTag = tagV2AttrCert;
    other.reset();
    unsigned char tag;
    uint32_t length;
    // Only looks at the header; the decoders below read the element from its tag.
    if (!b->peekHeader(&tag, &length))
        return 0;
    switch (tag) {
    case tagCertificate:
        certificate.reset(new Certificate());
        return inPlace ? certificate->decodeInPlace(b) : certificate->decode(b);
    case tagExtendedCertificate:
        return decodeInto(&extendedCertificate, tag, b, inPlace);
    case tagV1AttrCert:
        // [1] is ambiguous, so the info's version decides: version 1 data goes to v1AttrCert,
        // version 2 to v2AttrCert.
        if (!holdsVersionTwoInfo(b))
            return decodeInto(&v1AttrCert, tag, b, inPlace);
        // Keeps A1 for writing back; the A2 case needs no such line, as the tag was reset to A2
        // above.
        v2AttrCertTag = tag;
        return decodeInto(&v2AttrCert, tag, b, inPlace);
    case tagV2AttrCert:
        return decodeInto(&v2AttrCert, tag, b, inPlace);
    case tagOther:
        other.reset(new OtherCertificateFormat());
        // Read the same way in both modes: inPlace affects only the signed alternatives.
        return other->decodeTagged(tag, b);
    default:
        return 0;
    }
}
