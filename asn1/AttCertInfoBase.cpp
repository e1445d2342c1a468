/*
 * Keeps, copies, measures, writes and reads the closing run of fields for the classes derived from
 * it. It deals in neither an outer header nor the opening fields: encodeTail writes bare fields,
 * and decodeTail works inside a frame that the caller has already opened. tailLength must cover
 * exactly what encodeTail writes, since a caller needs the size before the fields go out.
 */
#include "AttCertInfoBase.h"

#include "AlgorithmIdentifier.h"
#include "AttCertValidityPeriod.h"
#include "AttributeList.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "Extensions.h"
#include "bitBytes.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagBitString = 0x03;
constexpr unsigned char tagSequence = 0x30;
}  // namespace

AttCertInfoBase::AttCertInfoBase() = default;

// The pointed-to fields are cloned, because unique_ptr cannot be copied and two objects must not
// share one field.
AttCertInfoBase::AttCertInfoBase(const AttCertInfoBase& other)
    : validityPeriod(cloneOf(other.validityPeriod)),
      signature(cloneOf(other.signature)),
      serialNumber(other.serialNumber),
      attributes(cloneOf(other.attributes)),
      issuerUniqueID(other.issuerUniqueID),
      extensions(cloneOf(other.extensions)) {}

AttCertInfoBase::~AttCertInfoBase() = default;

AlgorithmIdentifier* AttCertInfoBase::getSignature() const {
    return cloneOf(signature);
}

void AttCertInfoBase::setSignature(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signature, algorithm);
}

void AttCertInfoBase::setSignature(const char* oidText) {
    signature.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

// A bare nullptr would fit both pointer overloads equally well and not compile; this overload
// settles the call.
void AttCertInfoBase::setSignature(std::nullptr_t) {
    signature.reset();
}

AttributeList* AttCertInfoBase::getAttributes() const {
    return cloneOf(attributes);
}

void AttCertInfoBase::setAttributes(const AttributeList* list) {
    keepCopy(&attributes, list);
}

Extensions* AttCertInfoBase::getExtensions() const {
    return cloneOf(extensions);
}

void AttCertInfoBase::setExtensions(const Extensions* list) {
    keepCopy(&extensions, list);
}

uint32_t AttCertInfoBase::tailLength(Buffer* b) const {
    return (signature ? signature->encodedLength(b) : 0) + serialNumber.encodedLength(b) +
           (validityPeriod ? validityPeriod->encodedLength(b) : 0) +
           (attributes ? attributes->encodedLength(b) : 0) +
           bitBytesLength(b, issuerUniqueID, true) +
           (extensions ? extensions->encodedLength(b) : 0);
}

void AttCertInfoBase::encodeTail(Buffer* b) const {
    if (signature)
        signature->encode(b);
    serialNumber.encode(b);
    if (validityPeriod)
        validityPeriod->encode(b);
    if (attributes)
        attributes->encode(b);
    // The flag must be the one that tailLength passes to bitBytesLength, or the measured and
    // written sizes could differ.
    writeBitBytes(b, issuerUniqueID, true);
    if (extensions)
        extensions->encode(b);
}

// The frame must be open and positioned at the signature. Required fields get fresh objects to
// decode into, while the optional ones are emptied so that nothing from an earlier decode
// survives. After a failure the object holds a mix of read and blank fields.
int AttCertInfoBase::decodeTail(Buffer* b, const BerFrame& frame) {
    signature.reset(new AlgorithmIdentifier());
    validityPeriod.reset(new AttCertValidityPeriod());
    attributes.reset(new AttributeList());
    issuerUniqueID.clear();
    extensions.reset();
    if (!signature->decode(b) || !serialNumber.decode(b) || !validityPeriod->decode(b) ||
        !attributes->decode(b))
        return 0;
    // Optional fields are told apart by their tag: a next tag of 0x30 skips this read and goes on
    // to the extensions, while 0x03 is read here first.
    if (frame.nextTag(b) == tagBitString && !readBitBytes(b, &issuerUniqueID))
        return 0;
    if (frame.nextTag(b) == tagSequence) {
        extensions.reset(new Extensions());
        if (!extensions->decode(b))
            return 0;
    }
    return frame.close(b);
}
