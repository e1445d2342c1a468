/*
 * Holds an attribute certificate issuer in either of its two forms and encodes or decodes the one
 * in use. A non-null v1Form selects the first form; otherwise the three remaining members make up
 * the second. The setters do not clear the other form, so second-form members set beside a v1Form
 * stay out of the output until that is cleared. decode picks the form from the first tag.
 */
#include "AttCertIssuer.h"

#include "AttCertIssuerSerial.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "GeneralNames.h"
#include "ObjectDigestInfo.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
// This tag equals tagBaseCertificateID without a clash: one opens the whole second form, the other
// marks an element inside it.
constexpr unsigned char tagV2Form = 0xA0;
constexpr unsigned char tagBaseCertificateID = 0xA0;
constexpr unsigned char tagObjectDigestInfo = 0xA1;
}  // namespace

AttCertIssuer::AttCertIssuer() = default;

AttCertIssuer::~AttCertIssuer() = default;

// All four members are copied, including second-form ones that a held v1Form keeps out of the
// encoding.
AttCertIssuer* AttCertIssuer::clone() const {
    auto* copy = new AttCertIssuer();
    copy->setV1Form(v1Form.get());
    copy->setIssuerName(issuerName.get());
    copy->setBaseCertificateID(baseCertificateID.get());
    copy->setObjectDigestInfo(objectDigestInfo.get());
    return copy;
}

GeneralNames* AttCertIssuer::getV1Form() const {
    return cloneOf(v1Form);
}

void AttCertIssuer::setV1Form(const GeneralNames* names) {
    keepCopy(&v1Form, names);
}

GeneralNames* AttCertIssuer::getIssuerName() const {
    return cloneOf(issuerName);
}

void AttCertIssuer::setIssuerName(const GeneralNames* names) {
    keepCopy(&issuerName, names);
}

AttCertIssuerSerial* AttCertIssuer::getBaseCertificateID() const {
    return cloneOf(baseCertificateID);
}

void AttCertIssuer::setBaseCertificateID(const AttCertIssuerSerial* value) {
    keepCopy(&baseCertificateID, value);
}

ObjectDigestInfo* AttCertIssuer::getObjectDigestInfo() const {
    return cloneOf(objectDigestInfo);
}

void AttCertIssuer::setObjectDigestInfo(const ObjectDigestInfo* value) {
    keepCopy(&objectDigestInfo, value);
}

// baseCertificateID is measured under its ordinary SEQUENCE tag but written under 0xA0. The sizes
// agree because both tags take one byte and the content is the same.
uint32_t AttCertIssuer::v2ContentLength(Buffer* b) const {
    return (issuerName ? issuerName->encodedLength(b) : 0) +
           (baseCertificateID ? baseCertificateID->encodedLength(b) : 0) +
           (objectDigestInfo ? objectDigestInfo->encodedLength(b) : 0);
}

uint32_t AttCertIssuer::encodedLength(Buffer* b) const {
    if (v1Form)
        return v1Form->encodedLength(b);
    uint32_t n = v2ContentLength(b);
    // With 20 content bytes the header takes 2, which gives 22.
    return b->headerLength(tagV2Form, n) + n;
}

void AttCertIssuer::encode(Buffer* b) const {
    if (v1Form) {
        v1Form->encode(b);
        return;
    }
    // With no member held this writes an empty element, A0 00.
    b->writeHeader(tagV2Form, v2ContentLength(b));
    if (issuerName)
        issuerName->encode(b);
    if (baseCertificateID)
        baseCertificateID->encodeTagged(tagBaseCertificateID, b);
    if (objectDigestInfo)
        objectDigestInfo->encodeTagged(tagObjectDigestInfo, b);
}

int AttCertIssuer::decode(Buffer* b) {
    // All members are cleared before the form is known. A v1Form left from earlier use would
    // otherwise win in encode over a second form just read.
    v1Form.reset();
    issuerName.reset();
    baseCertificateID.reset();
    objectDigestInfo.reset();
    // The tag is only peeked at, so GeneralNames still finds its own header to read.
    if (b->peekByte() == tagSequence) {
        v1Form.reset(new GeneralNames());
        return v1Form->decode(b);
    }
    BerFrame frame;
    if (!frame.open(b, tagV2Form))
        return 0;
    // The three tests run in the order of the fields, and an absent one is passed over. An element
    // that comes too late, such as 0xA0 after 0xA1, is not read by any of them and is still there
    // when the frame is closed.
    if (frame.nextTag(b) == tagSequence) {
        issuerName.reset(new GeneralNames());
        if (!issuerName->decode(b))
            return 0;
    }
    if (frame.nextTag(b) == tagBaseCertificateID) {
        baseCertificateID.reset(new AttCertIssuerSerial());
        if (!baseCertificateID->decodeTagged(tagBaseCertificateID, b))
            return 0;
    }
    if (frame.nextTag(b) == tagObjectDigestInfo) {
        objectDigestInfo.reset(new ObjectDigestInfo());
        if (!objectDigestInfo->decodeTagged(tagObjectDigestInfo, b))
            return 0;
    }
    return frame.close(b);
}
