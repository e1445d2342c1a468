/*
 * Reads and writes the older attribute certificate body, whose subject is one of two alternatives,
 * each wrapped in its own explicit tag. The version, subject and issuer are handled here, and
 * AttCertInfoBase takes the remaining fields through its tail methods. Both subject members can be
 * set at once, but one is encoded, while decode leaves at most one of them held. Lengths are
 * worked out before headers are written, so the length methods and encode must follow the same
 * choices.
 */
#include "AttributeCertificateInfoV1.h"

#include "AttCertIssuerSerial.h"
#include "AttCertValidityPeriod.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "GeneralNames.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBaseCertificateID = 0xA0;
constexpr unsigned char tagSubjectName = 0xA1;
}  // namespace

AttributeCertificateInfoV1::AttributeCertificateInfoV1() = default;

AttributeCertificateInfoV1::AttributeCertificateInfoV1(const AttributeCertificateInfoV1& other)
    : AttCertInfoBase(other),
      version(other.version),
      baseCertificateID(cloneOf(other.baseCertificateID)),
      subjectName(cloneOf(other.subjectName)),
      issuer(cloneOf(other.issuer)) {}

AttributeCertificateInfoV1::~AttributeCertificateInfoV1() = default;

AttributeCertificateInfoV1* AttributeCertificateInfoV1::clone() const {
    return new AttributeCertificateInfoV1(*this);
}

AttCertIssuerSerial* AttributeCertificateInfoV1::getBaseCertificateID() const {
    return cloneOf(baseCertificateID);
}

void AttributeCertificateInfoV1::setBaseCertificateID(const AttCertIssuerSerial* value) {
    keepCopy(&baseCertificateID, value);
}

GeneralNames* AttributeCertificateInfoV1::getSubjectName() const {
    return cloneOf(subjectName);
}

void AttributeCertificateInfoV1::setSubjectName(const GeneralNames* names) {
    keepCopy(&subjectName, names);
}

GeneralNames* AttributeCertificateInfoV1::getIssuer() const {
    return cloneOf(issuer);
}

void AttributeCertificateInfoV1::setIssuer(const GeneralNames* names) {
    keepCopy(&issuer, names);
}

AttCertValidityPeriod* AttributeCertificateInfoV1::getAttCertValidityPeriod() const {
    return cloneOf(validityPeriod);
}

void AttributeCertificateInfoV1::setAttCertValidityPeriod(const AttCertValidityPeriod* value) {
    keepCopy(&validityPeriod, value);
}

// Gives the size inside the explicit tag, without that tag's own header. With neither alternative
// held it is 0.
uint32_t AttributeCertificateInfoV1::subjectLength(Buffer* b) const {
    if (baseCertificateID)
        return baseCertificateID->encodedLength(b);
    return subjectName ? subjectName->encodedLength(b) : 0;
}

uint32_t AttributeCertificateInfoV1::contentLength(Buffer* b) const {
    uint32_t subject = subjectLength(b);
    return (version > 0 ? b->integerEncodedLength(version) : 0) +
           b->headerLength(tagBaseCertificateID, subject) + subject +
           (issuer ? issuer->encodedLength(b) : 0) + tailLength(b);
}

uint32_t AttributeCertificateInfoV1::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AttributeCertificateInfoV1::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (version > 0)
        b->writeInteger(version);
    if (baseCertificateID) {
        b->writeHeader(tagBaseCertificateID, baseCertificateID->encodedLength(b));
        baseCertificateID->encode(b);
    } else {
        // This branch also runs when no subject is held; it then writes an empty wrapper, which
        // contentLength has counted.
        b->writeHeader(tagSubjectName, subjectLength(b));
        if (subjectName)
            subjectName->encode(b);
    }
    if (issuer)
        issuer->encode(b);
    encodeTail(b);
}

int AttributeCertificateInfoV1::decode(Buffer* b) {
    // Both alternatives are dropped first, so an object decoded earlier cannot remain beside the
    // new one and win when encoding.
    baseCertificateID.reset();
    subjectName.reset();
    issuer.reset(new GeneralNames());
    // An omitted version is not read at all, so the default has to be restored here or a previous
    // value would survive.
    version = 0;
    BerFrame frame, subject;
    if (!frame.open(b, tagSequence))
        return 0;
    if (frame.nextTag(b) == tagInteger && !b->readInteger(&version))
        return 0;
    int read;
    // The next tag picks the alternative. Whatever is not the first tag is tried as the second,
    // and opening the subject frame decides whether it is accepted.
    if (frame.nextTag(b) == tagBaseCertificateID) {
        baseCertificateID.reset(new AttCertIssuerSerial());
        read = subject.open(b, tagBaseCertificateID) && baseCertificateID->decode(b);
    } else {
        subjectName.reset(new GeneralNames());
        read = subject.open(b, tagSubjectName) && subjectName->decode(b);
    }
    // The inner subject frame is closed before the issuer is read, since the issuer lies outside
    // that wrapper but still inside the outer frame, which decodeTail receives.
    return read && subject.close(b) && issuer->decode(b) && decodeTail(b, frame) ? 1 : 0;
}
