/*
 * Keeps a pair of owned times and reads or writes them as a SEQUENCE, the start first. Setters and
 * getters clone, so callers never share the members. encode leaves out an unset time, while decode
 * succeeds only when both are read.
 */
#include "Validity.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "Time.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

Validity::Validity() = default;

Validity::~Validity() = default;

Validity* Validity::clone() const {
    auto* copy = new Validity();
    copy->setNotBefore(notBefore.get());
    copy->setNotAfter(notAfter.get());
    return copy;
}

Time* Validity::getNotBefore() const {
    return notBefore ? notBefore->clone() : nullptr;
}

void Validity::setNotBefore(const Time* time) {
    notBefore.reset(time ? time->clone() : nullptr);
}

Time* Validity::getNotAfter() const {
    return notAfter ? notAfter->clone() : nullptr;
}

void Validity::setNotAfter(const Time* time) {
    notAfter.reset(time ? time->clone() : nullptr);
}

// Must count exactly what encode writes, because the header goes out before the times.
uint32_t Validity::contentLength(Buffer* b) const {
    return (notBefore ? notBefore->encodedLength(b) : 0) +
           (notAfter ? notAfter->encodedLength(b) : 0);
}

uint32_t Validity::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Validity::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (notBefore)
        notBefore->encode(b);
    if (notAfter)
        notAfter->encode(b);
}

// Both members are replaced before anything is read, so after a failure they are non-null but may
// hold no decoded time.
int Validity::decode(Buffer* b) {
    notBefore.reset(new Time());
    notAfter.reset(new Time());
    BerFrame frame;
    return frame.open(b, tagSequence) && frame.holdsField(b) && notBefore->decode(b) &&
                   frame.holdsField(b) && notAfter->decode(b) && frame.close(b)
               ? 1
               : 0;
}
