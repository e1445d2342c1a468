/*
 * Holds an algorithm with its optional parameters and converts the pair to and from its tagged
 * encoding. Both parts are kept as the object's own copies, and the flag decides whether a
 * parameters element is written at all. Encoding writes the length before the content, so
 * contentLength and encodeTagged must make the same choices. Decoding lets BerFrame watch the
 * element's bounds and picks the parameter class by the identifier it has just read.
 */
#include "AlgorithmIdentifier.h"

#include "AlgorithmParameter.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "DESParameter.h"
#include "ObjectIdentifier.h"
#include "PBEParameter.h"
#include "PBMParameter.h"
#include "RSAParameter.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagNull = 0x05;

// Tests for nonzero instead of casting: a flag of 256 gives 255 here, while a cast to unsigned
// char would give 0.
unsigned char flagByte(int flag) {
    return flag ? 255 : 0;
}

// The parameter class of the algorithms whose parameters are more than NULL.
AlgorithmParameter* newParameterFor(const ObjectIdentifier& oid) {
    static const char* const pbe[] = {"1.2.840.113549.1.5.3",    "1.2.840.113549.1.12.1.1",
                                      "1.2.840.113549.1.12.1.2", "1.2.840.113549.1.12.1.3",
                                      "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5",
                                      "1.2.840.113549.1.12.1.6"};
    for (const char* text : pbe)
        if (oid.equalsText(text))
            return new PBEParameter();
    if (oid.equalsText("1.3.14.3.2.7") || oid.equalsText("1.2.840.113549.3.7"))
        return new DESParameter();
    if (oid.equalsText("2.5.8.1.1"))
        return new RSAParameter();
    if (oid.equalsText("1.2.840.113533.7.66.13"))
        return new PBMParameter();
    // decodeTagged takes null as a failure; it does not skip the parameters of an algorithm that
    // is not listed here.
    return nullptr;
}

std::unique_ptr<ObjectIdentifier> oidFromText(const char* text) {
    return std::unique_ptr<ObjectIdentifier>(text ? new ObjectIdentifier(text) : nullptr);
}

std::unique_ptr<ObjectIdentifier> oidCopy(const ObjectIdentifier* oid) {
    return std::unique_ptr<ObjectIdentifier>(oid ? oid->clone() : nullptr);
}

}  // namespace

AlgorithmIdentifier::AlgorithmIdentifier() : parametersFlag(255) {}

AlgorithmIdentifier::AlgorithmIdentifier(const char* oidText) : AlgorithmIdentifier(oidText, 255) {}

AlgorithmIdentifier::AlgorithmIdentifier(const char* oidText, int flag)
    : algorithm(oidFromText(oidText)), parametersFlag(flagByte(flag)) {}

AlgorithmIdentifier::AlgorithmIdentifier(const ObjectIdentifier* oid)
    : AlgorithmIdentifier(oid, 255) {}

AlgorithmIdentifier::AlgorithmIdentifier(const ObjectIdentifier* oid, int flag)
    : algorithm(oidCopy(oid)), parametersFlag(flagByte(flag)) {}

AlgorithmIdentifier::~AlgorithmIdentifier() = default;

AlgorithmIdentifier* AlgorithmIdentifier::clone() const {
    auto* copy = new AlgorithmIdentifier(algorithm.get(), parametersFlag);
    // Set directly, because setParameters would raise the flag to 255. The source may hold
    // parameters while its flag is 0, and the copy must keep that state.
    if (parameters)
        copy->parameters.reset(parameters->clone());
    return copy;
}

void AlgorithmIdentifier::setAlgorithm(const char* oidText) {
    setAlgorithmWithFlag(oidText, 255);
}

void AlgorithmIdentifier::setAlgorithm(const ObjectIdentifier* oid) {
    setAlgorithmWithFlag(oid, 255);
}

// Without this overload a call with nullptr would be ambiguous between the two pointer overloads.
void AlgorithmIdentifier::setAlgorithm(std::nullptr_t) {
    setAlgorithmWithFlag(static_cast<const ObjectIdentifier*>(nullptr), 255);
}

void AlgorithmIdentifier::setAlgorithmWithFlag(const char* oidText, int flag) {
    algorithm = oidFromText(oidText);
    parametersFlag = flagByte(flag);
}

void AlgorithmIdentifier::setAlgorithmWithFlag(const ObjectIdentifier* oid, int flag) {
    algorithm = oidCopy(oid);
    parametersFlag = flagByte(flag);
}

ObjectIdentifier* AlgorithmIdentifier::getAlgorithm() const {
    return oidCopy(algorithm.get()).release();
}

char* AlgorithmIdentifier::getAlgorithmText() const {
    return algorithm ? algorithm->toText() : nullptr;
}

unsigned char AlgorithmIdentifier::hasAlgorithm(const char* oidText) const {
    return algorithm ? algorithm->equalsText(oidText) : 0;
}

unsigned char AlgorithmIdentifier::hasOid(const ObjectIdentifier* oid) const {
    return algorithm ? algorithm->equals(oid) : 0;
}

unsigned char AlgorithmIdentifier::sameAlgorithm(const AlgorithmIdentifier* other) const {
    return other && algorithm ? algorithm->equals(other->algorithm.get()) : 0;
}

// Clearing with null also raises the flag, so a NULL element is then encoded. To leave the field
// out, call setParametersFlag(0) afterwards.
void AlgorithmIdentifier::setParameters(const AlgorithmParameter* p) {
    parameters.reset(p ? p->clone() : nullptr);
    parametersFlag = 255;
}

AlgorithmParameter* AlgorithmIdentifier::getParameters() const {
    return parameters ? parameters->clone() : nullptr;
}

void AlgorithmIdentifier::setParametersFlag(unsigned char flag) {
    parametersFlag = flagByte(flag);
}

// For an identifier with 9 content bytes and NULL parameters this is 11 + 2 = 13; encodedLength
// adds the 2-byte header and gives 15. With the flag 0 it is 11, even if a parameter object is
// held.
uint32_t AlgorithmIdentifier::contentLength(Buffer* b) const {
    uint32_t n = b->objectIdentifierEncodedLength(algorithm.get());
    if (parametersFlag)
        n += parameters ? parameters->encodedLength(b) : b->nullEncodedLength();
    return n;
}

uint32_t AlgorithmIdentifier::encodedLength(Buffer* b) const {
    uint32_t n = contentLength(b);
    return b->headerLength(tagSequence, n) + n;
}

void AlgorithmIdentifier::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void AlgorithmIdentifier::encodeTagged(unsigned char tag, Buffer* b) const {
    // The header fixes the length in advance, so a change to what is written below needs the same
    // change in contentLength.
    b->writeHeader(tag, contentLength(b));
    b->writeObjectIdentifier(algorithm.get());
    if (!parametersFlag)
        return;
    if (parameters)
        parameters->encode(b);
    else
        b->writeNull();
}

int AlgorithmIdentifier::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int AlgorithmIdentifier::decodeTagged(unsigned char tag, Buffer* b) {
    BerFrame frame;
    if (!frame.open(b, tag) || !frame.holdsField(b))
        return 0;
    // From here the earlier algorithm and parameters are gone, even when a later step fails.
    algorithm.reset(new ObjectIdentifier());
    parameters.reset();
    // The identifier may lie within the buffer and still run beyond this SEQUENCE: a content
    // length of 5 cannot hold an identifier of 11 bytes.
    if (!b->readObjectIdentifier(algorithm.get()) || frame.isPast(b))
        return 0;
    // An absent field is recorded as flag 0 and a NULL one as 255, so encoding again gives the
    // form that was read.
    if (frame.atEnd(b)) {
        parametersFlag = 0;
        return frame.close(b);
    }
    parametersFlag = 255;
    if (b->peekByte() == tagNull) {
        if (!b->readNull())
            return 0;
    } else {
        // Needs the algorithm read above, as nothing in the parameters element itself is used to
        // tell the classes apart.
        parameters.reset(newParameterFor(*algorithm));
        if (!parameters || !parameters->decode(b))
            return 0;
    }
    // Refuses anything left after the parameters, since a definite content must end exactly here.
    return frame.close(b);
}
