/*
 * Pairs an algorithm identifier with a key and moves both to and from DER. The identifier rules
 * the key: kindOf maps its OID to a kind, decoding creates the key class of that kind, and the key
 * getters answer only under a known kind. The setters do not check that the two match, so a stored
 * key can be encoded and cloned and still not be handed out.
 */
#include "SubjectPublicKeyInfo.h"

#include "AlgorithmIdentifier.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "ObjectIdentifier.h"
#include "RSAPublicKey.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBitString = 0x03;

enum class KeyKind { none, rsa, des, des3 };

struct KnownAlgorithm {
    ObjectIdentifier oid;
    KeyKind kind;
};

// Parsed once: a key info is asked for its key on every signature checked with it.
KeyKind kindOf(const AlgorithmIdentifier* algorithm) {
    // Built at the first call, so no OID is parsed at program start.
    static const KnownAlgorithm known[] = {
        {ObjectIdentifier("1.2.840.113549.1.1.1"), KeyKind::rsa},
        {ObjectIdentifier("2.5.8.1.1"), KeyKind::rsa},
        {ObjectIdentifier("1.3.14.3.2.6"), KeyKind::des},
        {ObjectIdentifier("1.3.14.3.2.7"), KeyKind::des},
        {ObjectIdentifier("1.3.14.3.2.9"), KeyKind::des},
        {ObjectIdentifier("1.2.840.113549.3.7"), KeyKind::des3},
        {ObjectIdentifier("1.2.840.113549.3.8"), KeyKind::des3},
    };
    if (!algorithm)
        return KeyKind::none;
    for (const KnownAlgorithm& k : known)
        if (algorithm->hasOid(&k.oid))
            return k.kind;
    return KeyKind::none;
}

Key* newKey(KeyKind kind) {
    switch (kind) {
    case KeyKind::rsa:
        return new RSAPublicKey();
    case KeyKind::des:
        return new DESKey();
    case KeyKind::des3:
        return new DES3Key();
    default:
        return nullptr;
    }
}

}  // namespace

SubjectPublicKeyInfo::SubjectPublicKeyInfo() = default;

SubjectPublicKeyInfo::~SubjectPublicKeyInfo() = default;

SubjectPublicKeyInfo* SubjectPublicKeyInfo::clone() const {
    auto* copy = new SubjectPublicKeyInfo();
    copy->setAlgorithm(algorithm.get());
    // Takes the stored key itself, not getKey's answer, so a key under an unknown algorithm is
    // copied too.
    copy->setKey(key.get());
    return copy;
}

void SubjectPublicKeyInfo::setAlgorithm(const char* oidText) {
    algorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

void SubjectPublicKeyInfo::setAlgorithm(const AlgorithmIdentifier* id) {
    // The clone is made before reset frees the old identifier, so the pointer from peekAlgorithm
    // may be passed back in.
    algorithm.reset(id ? id->clone() : nullptr);
}

// A bare nullptr would be ambiguous between the two pointer overloads.
void SubjectPublicKeyInfo::setAlgorithm(std::nullptr_t) {
    algorithm.reset();
}

AlgorithmIdentifier* SubjectPublicKeyInfo::getAlgorithm() const {
    return algorithm ? algorithm->clone() : nullptr;
}

char* SubjectPublicKeyInfo::getAlgorithmText() const {
    return algorithm ? algorithm->getAlgorithmText() : nullptr;
}

void SubjectPublicKeyInfo::setKey(const Key* k) {
    key.reset(k ? k->clone() : nullptr);
}

Key* SubjectPublicKeyInfo::getKey() const {
    const Key* k = peekKey();
    return k ? k->clone() : nullptr;
}

const Key* SubjectPublicKeyInfo::peekKey() const {
    return key && kindOf(algorithm.get()) != KeyKind::none ? key.get() : nullptr;
}

unsigned SubjectPublicKeyInfo::getKeyLength() const {
    if (!key)
        return 0;
    switch (kindOf(algorithm.get())) {
    case KeyKind::rsa:
        // setKey accepts any key class, so a DES key under an RSA identifier gives 0 here.
        if (auto* rsa = dynamic_cast<const RSAPublicKey*>(key.get()))
            return rsa->getModulusLength();
        return 0;
    case KeyKind::des:
    case KeyKind::des3:
        return key->getKeyLength();
    default:
        return 0;
    }
}

unsigned char SubjectPublicKeyInfo::isKeyValid() const {
    return key ? key->isValid() : 255;
}

uint32_t SubjectPublicKeyInfo::contentLength(Buffer* b) const {
    // Must count exactly what encodeTagged writes, since the header with this length goes out
    // first; without a key an empty BIT STRING is still counted and written.
    uint32_t k = key ? key->encodedLength(b) : 0;
    return (algorithm ? algorithm->encodedLength(b) : 0) + b->bitStringEncodedLength(k);
}

uint32_t SubjectPublicKeyInfo::encodedLength(Buffer* b) const {
    uint32_t n = contentLength(b);
    return b->headerLength(tagSequence, n) + n;
}

void SubjectPublicKeyInfo::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void SubjectPublicKeyInfo::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (algorithm)
        algorithm->encode(b);
    b->writeBitStringHeader(key ? key->encodedLength(b) : 0, 0);
    if (key)
        key->encode(b);
}

int SubjectPublicKeyInfo::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int SubjectPublicKeyInfo::decodeTagged(unsigned char tag, Buffer* b) {
    BerFrame frame;
    if (!frame.open(b, tag) || !frame.holdsField(b))
        return 0;
    // From here on a failure leaves the object changed: the old identifier and key are already
    // gone.
    algorithm.reset(new AlgorithmIdentifier());
    key.reset();
    if (!algorithm->decode(b) || !frame.holdsField(b) || frame.isPast(b))
        return 0;
    unsigned char found;
    uint32_t n;
    unsigned char unused;
    if (!b->peekHeader(&found, &n) || found != tagBitString || !b->readBitStringHeader(&n, &unused))
        return 0;
    // The key decoder must stop exactly here; a key shorter or longer than its BIT STRING is
    // refused.
    uint32_t keyEnd = b->getPosition() + n;
    if (n > 0) {
        // An unknown algorithm gives no key object and so fails, but only when n > 0; with an
        // empty BIT STRING it passes this step.
        key.reset(newKey(kindOf(algorithm.get())));
        if (!key || !key->decode(b) || b->getPosition() != keyEnd)
            return 0;
    }
    return frame.close(b);
}
