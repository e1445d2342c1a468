/*
 * Holds a salt, an iteration count and two algorithm identifiers, and converts them to and from a
 * DER SEQUENCE. The identifiers are owned here: setters and getters pass clones, so no caller
 * shares one with this object. Encoding and decoding use the same field order, salt, owf, count,
 * mac, and the length is summed before the header is written.
 */
#include "PBMParameter.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "derElement.h"

namespace {

constexpr unsigned char tagSequence = 0x30;

std::unique_ptr<AlgorithmIdentifier> copyOf(const AlgorithmIdentifier* id) {
    return std::unique_ptr<AlgorithmIdentifier>(id ? id->clone() : nullptr);
}

std::unique_ptr<AlgorithmIdentifier> fromText(const char* oidText) {
    return std::unique_ptr<AlgorithmIdentifier>(oidText ? new AlgorithmIdentifier(oidText)
                                                        : nullptr);
}

uint32_t identifierLength(Buffer* b, const std::unique_ptr<AlgorithmIdentifier>& id) {
    return id ? id->encodedLength(b) : 0;
}

// A new identifier decoded at the position, which must end within the SEQUENCE.
int decodeIdentifier(Buffer* b, uint32_t end, std::unique_ptr<AlgorithmIdentifier>* id) {
    // The old identifier is dropped before decoding, so a failure does not bring it back.
    id->reset(new AlgorithmIdentifier());
    return (*id)->decode(b) && b->getPosition() <= end;
}

}  // namespace

PBMParameter::PBMParameter() : iterationCount(0) {}

// Written out because unique_ptr cannot be copied; clone depends on it for a deep copy.
PBMParameter::PBMParameter(const PBMParameter& other)
    : AlgorithmParameter(other),
      salt(other.salt),
      owf(copyOf(other.owf.get())),
      iterationCount(other.iterationCount),
      mac(copyOf(other.mac.get())) {}

PBMParameter::~PBMParameter() = default;

void PBMParameter::setSalt(const unsigned char* bytes, unsigned n) {
    salt.set(bytes, n);
}

void PBMParameter::setOwf(const char* oidText) {
    owf = fromText(oidText);
}

void PBMParameter::setOwf(const AlgorithmIdentifier* id) {
    owf = copyOf(id);
}

// A bare nullptr would otherwise be ambiguous between the text and identifier overloads.
void PBMParameter::setOwf(std::nullptr_t) {
    owf.reset();
}

void PBMParameter::setMac(const char* oidText) {
    mac = fromText(oidText);
}

void PBMParameter::setMac(const AlgorithmIdentifier* id) {
    mac = copyOf(id);
}

void PBMParameter::setMac(std::nullptr_t) {
    mac.reset();
}

AlgorithmIdentifier* PBMParameter::getOwf() const {
    return copyOf(owf.get()).release();
}

AlgorithmIdentifier* PBMParameter::getMac() const {
    return copyOf(mac.get()).release();
}

unsigned PBMParameter::peekSequenceLength(Buffer* b) const {
    unsigned char tag;
    uint32_t n;
    // Gives 0 for an unreadable header or another tag as well as for an empty SEQUENCE.
    return b->peekHeader(&tag, &n) && tag == tagSequence ? n : 0;
}

AlgorithmParameter* PBMParameter::clone() const {
    return new PBMParameter(*this);
}

uint32_t PBMParameter::contentLength(Buffer* b) const {
    return b->octetStringEncodedLength(salt.get(), salt.size()) + identifierLength(b, owf) +
           b->integerEncodedLength(iterationCount) + identifierLength(b, mac);
}

uint32_t PBMParameter::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PBMParameter::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeOctetString(salt.get(), salt.size());
    // An absent identifier writes nothing, matching the 0 that identifierLength counts for it.
    if (owf)
        owf->encode(b);
    b->writeInteger(iterationCount);
    if (mac)
        mac->encode(b);
}

unsigned char PBMParameter::decode(Buffer* b) {
    uint32_t end;
    // The checks run left to right and each field is stored as it is read, so after a failure the
    // object may hold a mix of new and old values. The position is checked after the integer so
    // that mac is never read from beyond the SEQUENCE.
    if (!readElementHeader(b, tagSequence, &end) || !readOctetStringWithin(b, end, &salt) ||
        !decodeIdentifier(b, end, &owf) || !b->readInteger(&iterationCount) ||
        b->getPosition() > end || !decodeIdentifier(b, end, &mac))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}
