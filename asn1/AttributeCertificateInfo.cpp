/*
 * Holds the leading fields of an attribute certificate body, the version, holder and issuer, and
 * leaves the fields after them to AttCertInfoBase. Length, encode and decode each handle the
 * leading fields first and then call the base's tail method, so the order here is the order in the
 * encoding. Accessors copy objects through cloneOf and keepCopy.
 */
#include "AttributeCertificateInfo.h"

#include "AttCertIssuer.h"
#include "AttCertValidityPeriod.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "Holder.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

AttributeCertificateInfo::AttributeCertificateInfo() = default;

// The owned pointers cannot be copied by default, so each object is cloned. The validity period is
// not listed because it is a member of the base.
AttributeCertificateInfo::AttributeCertificateInfo(const AttributeCertificateInfo& other)
    : AttCertInfoBase(other),
      version(other.version),
      holder(cloneOf(other.holder)),
      issuer(cloneOf(other.issuer)) {}

AttributeCertificateInfo::~AttributeCertificateInfo() = default;

AttributeCertificateInfo* AttributeCertificateInfo::clone() const {
    return new AttributeCertificateInfo(*this);
}

Holder* AttributeCertificateInfo::getHolder() const {
    return cloneOf(holder);
}

void AttributeCertificateInfo::setHolder(const Holder* value) {
    keepCopy(&holder, value);
}

AttCertIssuer* AttributeCertificateInfo::getIssuer() const {
    return cloneOf(issuer);
}

void AttributeCertificateInfo::setIssuer(const AttCertIssuer* value) {
    keepCopy(&issuer, value);
}

AttCertValidityPeriod* AttributeCertificateInfo::getAttrCertValidityPeriod() const {
    return cloneOf(validityPeriod);
}

void AttributeCertificateInfo::setAttrCertValidityPeriod(const AttCertValidityPeriod* value) {
    keepCopy(&validityPeriod, value);
}

uint32_t AttributeCertificateInfo::contentLength(Buffer* b) const {
    // An absent holder or issuer adds nothing, as encode skips it too; a difference between the
    // two would make the SEQUENCE length wrong.
    return b->integerEncodedLength(version) + (holder ? holder->encodedLength(b) : 0) +
           (issuer ? issuer->encodedLength(b) : 0) + tailLength(b);
}

uint32_t AttributeCertificateInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AttributeCertificateInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    if (holder)
        holder->encode(b);
    if (issuer)
        issuer->encode(b);
    encodeTail(b);
}

int AttributeCertificateInfo::decode(Buffer* b) {
    // Both objects are replaced before anything is read, so a failed decode loses the earlier
    // ones. The frame stays open after the issuer and is handed to decodeTail for the remaining
    // fields.
    holder.reset(new Holder());
    issuer.reset(new AttCertIssuer());
    BerFrame frame;
    return frame.open(b, tagSequence) && b->readInteger(&version) && holder->decode(b) &&
                   issuer->decode(b) && decodeTail(b, frame)
               ? 1
               : 0;
}
