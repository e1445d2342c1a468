/*
 * Reads and writes the body of a time-stamp token for both forms of policy. The overloads in the
 * unnamed namespace hide whether the policy is a bare identifier or a whole object, so one
 * template body serves both. encode takes its header from contentLength, so the two must visit the
 * same elements under the same conditions. decode resets what an earlier decode left, reads the
 * mandatory elements in order and hands the rest to decodeOptional, which matches tags and lets
 * decodeElement read each value.
 */
#include "TSTInfoCore.h"

#include "Accuracy.h"
#include "AccuracyWithConstructedTags.h"
#include "Buffer.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "MessageImprint.h"
#include "ObjectIdentifier.h"
#include "PolicyInformation.h"
#include "Time.h"
#include "derSpan.h"
#include "ownedCopy.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBoolean = 0x01;
constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagTsa = 0xA0;
constexpr unsigned char tagExtensions = 0xA1;
// The optional elements, in the only order they are read in.
constexpr unsigned char optionalOrder[] = {tagSequence, tagBoolean, tagInteger, tagTsa,
                                           tagExtensions};

uint32_t policyLength(Buffer* b, const ObjectIdentifier* policy) {
    return b->objectIdentifierEncodedLength(policy);
}
// A null policy object counts as 0 bytes here and writes nothing in encodePolicy, which keeps the
// length and the output in step.
uint32_t policyLength(Buffer* b, const PolicyInformation* policy) {
    return policy ? policy->encodedLength(b) : 0;
}
void encodePolicy(Buffer* b, const ObjectIdentifier* policy) {
    b->writeObjectIdentifier(policy);
}
void encodePolicy(Buffer* b, const PolicyInformation* policy) {
    if (policy)
        policy->encode(b);
}
int decodePolicy(Buffer* b, ObjectIdentifier* policy) {
    return b->readObjectIdentifier(policy);
}
int decodePolicy(Buffer* b, PolicyInformation* policy) {
    return policy->decode(b);
}

}  // namespace

template <class P, class A, bool F>
TSTInfoCore<P, A, F>::TSTInfoCore(int32_t initialVersion) : version(initialVersion) {}

// Members held by pointer are cloned, so the copy owns its own objects. noncePresent goes along
// with the nonce, or a copied nonce of 0 would no longer be written when F is true.
template <class P, class A, bool F>
TSTInfoCore<P, A, F>::TSTInfoCore(const TSTInfoCore& other)
    : version(other.version),
      policy(cloneOf(other.policy)),
      noncePresent(other.noncePresent),
      messageImprint(cloneOf(other.messageImprint)),
      serialNumber(other.serialNumber),
      genTime(cloneOf(other.genTime)),
      accuracy(cloneOf(other.accuracy)),
      ordering(other.ordering),
      nonce(other.nonce),
      tsa(cloneOf(other.tsa)),
      extensions(cloneOf(other.extensions)) {}

template <class P, class A, bool F>
TSTInfoCore<P, A, F>::~TSTInfoCore() = default;

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setMessageImprint(const MessageImprint* value) {
    keepCopy(&messageImprint, value);
}

template <class P, class A, bool F>
MessageImprint* TSTInfoCore<P, A, F>::getMessageImprint() const {
    return cloneOf(messageImprint);
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setGenTime(const Time* value) {
    keepCopy(&genTime, value);
}

template <class P, class A, bool F>
Time* TSTInfoCore<P, A, F>::getGenTime() const {
    return cloneOf(genTime);
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setAccuracy(const A* value) {
    keepCopy(&accuracy, value);
}

template <class P, class A, bool F>
A* TSTInfoCore<P, A, F>::getAccuracy() const {
    return cloneOf(accuracy);
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setTsa(const GeneralName* value) {
    keepCopy(&tsa, value);
}

template <class P, class A, bool F>
GeneralName* TSTInfoCore<P, A, F>::getTsa() const {
    return cloneOf(tsa);
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setExtensions(const Extensions* value) {
    keepCopy(&extensions, value);
}

template <class P, class A, bool F>
Extensions* TSTInfoCore<P, A, F>::getExtensions() const {
    return cloneOf(extensions);
}

// The flag is raised for the value 0 too, so with F true a nonce of 0 set here is still written.
template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setNonce(unsigned long value) {
    nonce.setWord(value);
    noncePresent = true;
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::setNonce(const BigInteger& value) {
    nonce = value;
    noncePresent = true;
}

// With F true the flag decides, so a received nonce of 0 goes back out as 02 01 00. With F false
// the same nonce is left out and the content becomes three bytes shorter.
template <class P, class A, bool F>
bool TSTInfoCore<P, A, F>::writesNonce() const {
    return F ? noncePresent : !nonce.isZero();
}

// The [0] tag is explicit and wraps the complete name element, so both headers count: a name of 20
// bytes gets A0 14 in front and takes 22.
template <class P, class A, bool F>
uint32_t TSTInfoCore<P, A, F>::tsaLength(Buffer* b) const {
    uint32_t inner = tsa->encodedLength(b);
    return b->headerLength(tagTsa, inner) + inner;
}

template <class P, class A, bool F>
uint32_t TSTInfoCore<P, A, F>::contentLength(Buffer* b) const {
    uint32_t n = b->integerEncodedLength(version) + policyLength(b, policy.get()) +
                 (messageImprint ? messageImprint->encodedLength(b) : 0) +
                 serialNumber.encodedLength(b) + (genTime ? genTime->encodedLength(b) : 0);
    if (accuracy)
        n += accuracy->encodedLength(b);
    if (ordering)
        n += b->booleanEncodedLength(ordering);
    if (writesNonce())
        n += nonce.encodedLength(b);
    if (tsa)
        n += tsaLength(b);
    // encode writes the extensions under tag [1] instead of their own tag, but both tags take one
    // byte, so this length holds for either.
    if (extensions)
        n += extensions->encodedLength(b);
    return n;
}

template <class P, class A, bool F>
uint32_t TSTInfoCore<P, A, F>::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

template <class P, class A, bool F>
void TSTInfoCore<P, A, F>::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    encodePolicy(b, policy.get());
    if (messageImprint)
        messageImprint->encode(b);
    serialNumber.encode(b);
    if (genTime)
        genTime->encode(b);
    if (accuracy)
        accuracy->encode(b);
    if (ordering)
        b->writeBoolean(ordering);
    if (writesNonce())
        nonce.encode(b);
    if (tsa) {
        // The wrapper's header states the length of the name alone; tsaLength, which includes the
        // header, is for the enclosing SEQUENCE.
        b->writeHeader(tagTsa, tsa->encodedLength(b));
        tsa->encode(b);
    }
    if (extensions)
        extensions->encodeTagged(tagExtensions, b);
}

template <class P, class A, bool F>
int TSTInfoCore<P, A, F>::decode(Buffer* b) {
    // The mandatory members get fresh objects to decode into and the optional ones go back to
    // absent, so no optional element of an earlier decode survives. A decode that fails leaves the
    // members read up to then in place, so the result must be checked before they are used.
    policy.reset(new P());
    messageImprint.reset(new MessageImprint());
    genTime.reset(new Time());
    accuracy.reset();
    tsa.reset();
    extensions.reset();
    ordering = 0;
    nonce = BigInteger();
    noncePresent = false;
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !b->readInteger(&version) ||
        !decodePolicy(b, policy.get()) || !messageImprint->decode(b) || !serialNumber.decode(b))
        return 0;
    // The tag is tested before Time reads the element. The position test after it also covers the
    // elements before genTime, which were read without looking at end, so decodeOptional starts at
    // or before end.
    const unsigned char timeTag = b->peekByte();
    if ((timeTag != Time::tagUtcTime && timeTag != Time::tagGeneralizedTime) ||
        !genTime->decode(b) || b->getPosition() > end)
        return 0;
    return decodeOptional(b, end);
}

// The search for each tag starts behind the last match, which enforces both order and uniqueness.
// After a BOOLEAN (01), next stands at INTEGER, so a later 30 or a second 01 runs to the end of
// the table and fails, while A0 skips the missing nonce and matches. The loop can only finish with
// the position exactly at end.
template <class P, class A, bool F>
int TSTInfoCore<P, A, F>::decodeOptional(Buffer* b, uint32_t end) {
    const unsigned char* next = std::begin(optionalOrder);
    while (b->getPosition() < end) {
        next = std::find(next, std::end(optionalOrder), b->peekByte());
        if (next == std::end(optionalOrder) || !decodeElement(b, *next) || b->getPosition() > end)
            return 0;
        ++next;
    }
    return 1;
}

// The tag comes from optionalOrder, so the default case is the extensions; a tag added to that
// table needs its own case here.
template <class P, class A, bool F>
int TSTInfoCore<P, A, F>::decodeElement(Buffer* b, unsigned char tag) {
    switch (tag) {
    case tagSequence:
        accuracy.reset(new A());
        return accuracy->decode(b);
    case tagBoolean:
        return b->readBoolean(&ordering);
    case tagInteger:
        // Raised before the value is read; if the reading fails, the whole decode fails with it.
        noncePresent = true;
        return nonce.decode(b);
    case tagTsa: {
        uint32_t tsaEnd;
        tsa.reset(new GeneralName());
        // The explicit wrapper must hold the name and nothing more, so bytes left between the name
        // and tsaEnd fail.
        return readElementHeader(b, tagTsa, &tsaEnd) && tsa->decode(b) &&
               b->getPosition() == tsaEnd;
    }
    default: {
        unsigned char found;
        uint32_t span;
        extensions.reset(new Extensions());
        // Only the result of peekElement counts here: it must accept the element before the
        // extensions are read, and found and span are not used.
        return peekElement(b, &found, &span) && extensions->decodeTagged(tagExtensions, b);
    }
    }
}

// The template's members are defined in this source, so another combination of arguments needs its
// own instantiation here to link.
template class TSTInfoCore<ObjectIdentifier, Accuracy, true>;
template class TSTInfoCore<PolicyInformation, AccuracyWithConstructedTags, false>;
