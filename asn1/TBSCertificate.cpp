/*
 * Holds the signed body of an X.509 certificate, converts it to and from DER and renders it as
 * Italian text. Encoding computes the content length, writes the SEQUENCE header and then the
 * fields, so contentLength and encode must apply the same presence tests in the same order.
 * Decoding runs inside a BerFrame that marks the bounds of the body: version, six mandatory
 * fields, then decodeOptionalFields unless the version is 0. The versionPresent mark links the two
 * directions, making a received version come out again.
 */
#include "TBSCertificate.h"

#include "AlgorithmIdentifier.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "Extensions.h"
#include "Name.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"
#include "Time.h"
#include "Validity.h"
#include "ownedCopy.h"
#include "pkiText.h"

#include <functional>
#include <string>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagVersion = 0xA0;
// The unique identifiers are IMPLICIT, so their tag replaces the BIT STRING tag and stays
// primitive: 0x80 + 1 = 0x81. The EXPLICIT extensions wrap another element and need the
// constructed bit: 0x80 + 0x20 + 3 = 0xA3.
constexpr unsigned char tagIssuerUniqueId = 0x81;
constexpr unsigned char tagSubjectUniqueId = 0x82;
constexpr unsigned char tagExtensions = 0xA3;

}  // namespace

TBSCertificate::TBSCertificate() = default;

TBSCertificate::~TBSCertificate() = default;

TBSCertificate* TBSCertificate::clone() const {
    auto* copy = new TBSCertificate();
    copy->version = version;
    // Copied along with the version, because a clone of a body received with an explicit version 0
    // would otherwise encode two fields differently: the wrapper would vanish and the length
    // shrink.
    copy->versionPresent = versionPresent;
    copy->serialNumber = serialNumber;
    copy->signature.reset(cloneOf(signature));
    copy->issuer.reset(cloneOf(issuer));
    copy->validity.reset(cloneOf(validity));
    copy->subject.reset(cloneOf(subject));
    copy->subjectPublicKeyInfo.reset(cloneOf(subjectPublicKeyInfo));
    copy->issuerUniqueID = issuerUniqueID;
    copy->subjectUniqueID = subjectUniqueID;
    copy->extensions.reset(cloneOf(extensions));
    return copy;
}

void TBSCertificate::setSerialNumber(const BigInteger& value) {
    serialNumber = value;
}

void TBSCertificate::setSerialNumberWord(uint64_t value) {
    serialNumber.setWord(value);
}

char* TBSCertificate::getSerialNumberText(int radix) const {
    return serialNumber.getText(radix);
}

AlgorithmIdentifier* TBSCertificate::getSignature() const {
    return cloneOf(signature);
}

void TBSCertificate::setSignature(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signature, algorithm);
}

void TBSCertificate::setSignatureOid(const char* oidText) {
    // A null text clears the identifier, like a null passed to setSignature.
    signature.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

Name* TBSCertificate::getIssuer() const {
    return cloneOf(issuer);
}

void TBSCertificate::setIssuer(const Name* name) {
    keepCopy(&issuer, name);
}

Validity* TBSCertificate::getValidity() const {
    return cloneOf(validity);
}

void TBSCertificate::setValidity(const Validity* value) {
    keepCopy(&validity, value);
}

Name* TBSCertificate::getSubject() const {
    return cloneOf(subject);
}

void TBSCertificate::setSubject(const Name* name) {
    keepCopy(&subject, name);
}

SubjectPublicKeyInfo* TBSCertificate::getSubjectPublicKeyInfo() const {
    return cloneOf(subjectPublicKeyInfo);
}

void TBSCertificate::setSubjectPublicKeyInfo(const SubjectPublicKeyInfo* info) {
    keepCopy(&subjectPublicKeyInfo, info);
}

Extensions* TBSCertificate::getExtensions() const {
    return cloneOf(extensions);
}

void TBSCertificate::setExtensions(const Extensions* list) {
    keepCopy(&extensions, list);
}

unsigned char TBSCertificate::isKeyValid() const {
    return subjectPublicKeyInfo ? subjectPublicKeyInfo->isKeyValid() : 255;
}

// ---- Text ---------------------------------------------------------------------------------------

char* TBSCertificate::toText() const {
    std::string text;
    // The stored number is one below the customary name, so 2 is shown as "Versione: 3". Values
    // outside 0 to 2 can be stored by setVersion or decode and are shown as unknown.
    if (version >= 0 && version <= 2)
        text += "Versione: " + std::to_string(version + 1) + "\n";
    else
        text += "Versione: sconosciuta\n";
    text += "\n";
    text += "N.ro seriale: " + takeText(serialNumber.getText(16)) + "\n\n";
    text += "Rilasciato a: \n" + takeText(subject ? subject->toText() : nullptr) + "\n";
    text += "Emesso da: \n" + takeText(issuer ? issuer->toText() : nullptr) + "\n";
    // The dates are borrowed from validity, which keeps owning them. Both the validity and each
    // date inside it may be missing, so both levels are tested.
    const Time* notBefore = validity ? validity->peekNotBefore() : nullptr;
    const Time* notAfter = validity ? validity->peekNotAfter() : nullptr;
    text += "Emesso il " + takeText(notBefore ? notBefore->getLocalText() : nullptr) + "\n\n";
    text += "Scade il " + takeText(notAfter ? notAfter->getLocalText() : nullptr) + "\n\n";
    text += "Chiave valida per l'algoritmo di firma: \n";
    text += "    " + takeText(signature ? signature->getAlgorithmText() : nullptr) + "\n";
    // Only an RSA key has a length to show.
    std::unique_ptr<Key> key(subjectPublicKeyInfo ? subjectPublicKeyInfo->getKey() : nullptr);
    // The cast yields null for a missing key as well as for another key type, and the line is then
    // left out. The modulus length is in bytes: 256 gives 2048 bits.
    if (auto* rsa = dynamic_cast<const RSAPublicKey*>(key.get()))
        text +=
            "Lunghezza della chiave: " + std::to_string(8 * rsa->getModulusLength()) + " bits\n\n";
    // The returned text is limited by textCapacity, so long names can cost the lines at the end.
    return newCappedText(text, textCapacity);
}

// ---- DER ----------------------------------------------------------------------------------------

uint32_t TBSCertificate::contentLength(Buffer* b) const {
    uint32_t n = 0;
    // Version 0 is the default and DER leaves defaults out, so it is written only if it was
    // received. Version 2 takes five bytes: A0 03 around 02 01 02. A negative version is likewise
    // written only when versionPresent is set.
    if (version > 0 || versionPresent) {
        uint32_t integer = b->integerEncodedLength(version);
        n += b->headerLength(tagVersion, integer) + integer;
    }
    // The serial number is a plain member without an absent state, so it is counted and written
    // unconditionally.
    n += serialNumber.encodedLength(b);
    if (signature)
        n += signature->encodedLength(b);
    if (issuer)
        n += issuer->encodedLength(b);
    if (validity)
        n += validity->encodedLength(b);
    if (subject)
        n += subject->encodedLength(b);
    if (subjectPublicKeyInfo)
        n += subjectPublicKeyInfo->encodedLength(b);
    if (issuerUniqueID.present())
        n += b->bitStringEncodedLength(issuerUniqueID.size());
    if (subjectUniqueID.present())
        n += b->bitStringEncodedLength(subjectUniqueID.size());
    if (extensions) {
        // The list is measured once and used twice: for the size of the [3] header, which grows
        // with the length, and for the content itself.
        uint32_t list = extensions->encodedLength(b);
        n += b->headerLength(tagExtensions, list) + list;
    }
    return n;
}

uint32_t TBSCertificate::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TBSCertificate::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    // Must stay the same test as in contentLength; otherwise the SEQUENCE header would disagree
    // with the bytes that follow it.
    if (version > 0 || versionPresent) {
        b->writeHeader(tagVersion, b->integerEncodedLength(version));
        b->writeInteger(version);
    }
    serialNumber.encode(b);
    if (signature)
        signature->encode(b);
    if (issuer)
        issuer->encode(b);
    if (validity)
        validity->encode(b);
    if (subject)
        subject->encode(b);
    if (subjectPublicKeyInfo)
        subjectPublicKeyInfo->encode(b);
    // The identifiers are held as whole bytes, hence the 0 for unused bits.
    if (issuerUniqueID.present())
        b->writeBitStringTagged(issuerUniqueID.get(), issuerUniqueID.size(), 0, tagIssuerUniqueId);
    if (subjectUniqueID.present())
        b->writeBitStringTagged(subjectUniqueID.get(), subjectUniqueID.size(), 0,
                                tagSubjectUniqueId);
    if (extensions) {
        b->writeHeader(tagExtensions, extensions->encodedLength(b));
        extensions->encode(b);
    }
}

int TBSCertificate::decode(Buffer* b) {
    BerFrame frame;
    if (!frame.open(b, tagSequence) || !frame.holdsField(b))
        return 0;
    // A body without the [0] field is v1, so the version goes back to 0 instead of keeping the 2
    // of a new object.
    version = 0;
    versionPresent = 0;
    if (frame.nextTag(b) == tagVersion) {
        // The wrapper gets a frame of its own, so the integer has to fill it; extra content inside
        // [0] fails the decode.
        BerFrame versionFrame;
        if (!versionFrame.open(b, tagVersion) || !versionFrame.holdsField(b) ||
            !b->readInteger(&version) || !versionFrame.close(b))
            return 0;
        // Kept for every received value, so that a [0] INTEGER 0 (or a negative one, which would
        // otherwise read back as v1) is written back as it came.
        versionPresent = 255;
    }
    // The parts are replaced by new objects before reading. After a failed decode some of them may
    // be empty or half filled, so callers must heed the result.
    signature.reset(new AlgorithmIdentifier());
    issuer.reset(new Name());
    validity.reset(new Validity());
    subject.reset(new Name());
    subjectPublicKeyInfo.reset(new SubjectPublicKeyInfo());
    // The mandatory fields run in their encoded order, each between two checks: something must be
    // left in the body before it, and it must not have passed the end afterwards. The first
    // failure stops the chain, so later fields are not read from a wrong position.
    for (const auto& field : std::initializer_list<std::function<int()>>{
             [&] { return serialNumber.decode(b); }, [&] { return signature->decode(b); },
             [&] { return issuer->decode(b); }, [&] { return validity->decode(b); },
             [&] { return subject->decode(b); }, [&] { return subjectPublicKeyInfo->decode(b); }})
        if (!frame.holdsField(b) || !field() || frame.isPast(b))
            return 0;
    // This covers a missing version and an explicit 0 alike; extensions after the key of such a
    // body are not accepted.
    if (version == 0)
        return frame.close(b);
    return decodeOptionalFields(b, frame);
}

int TBSCertificate::decodeOptionalFields(Buffer* b, const BerFrame& frame) {
    // The tags are tried in ascending order, which makes each field optional but fixes the order.
    // A body with only extensions skips 0x81 and 0x82 and matches 0xA3. If 0x82 comes before 0x81,
    // the second is no longer expected and is left over at the end.
    for (unsigned char expected : {tagIssuerUniqueId, tagSubjectUniqueId, tagExtensions}) {
        if (frame.atEnd(b))
            return frame.close(b);
        if (frame.nextTag(b) != expected)
            continue;
        if (expected == tagExtensions) {
            BerFrame explicitTag;
            extensions.reset(new Extensions());
            // Two ends are checked: the list must fill its [3] wrapper, and the wrapper must be
            // the last element of the body.
            return explicitTag.open(b, tagExtensions) && explicitTag.holdsField(b) &&
                           extensions->decode(b) && explicitTag.close(b) && frame.close(b)
                       ? 1
                       : 0;
        }
        OwnedBytes& id = expected == tagIssuerUniqueId ? issuerUniqueID : subjectUniqueID;
        // Start values are needed because both variables are handed to adopt even when the read
        // fails.
        unsigned char* bytes = nullptr;
        uint32_t n = 0;
        unsigned char unusedBits;
        int ok = b->readBitStringTagged(&bytes, &n, &unusedBits, expected);
        // Ownership passes before the result is tested, so bytes allocated by the call are not
        // lost on the failing path.
        id.adopt(bytes, n);
        if (!ok || frame.isPast(b))
            return 0;
    }
    // Reached when an element remains that matched none of the expected tags, such as an unknown
    // or misplaced one; close has to refuse it.
    return frame.close(b);
}
