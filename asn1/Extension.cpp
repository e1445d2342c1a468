/*
 * Reads, writes and names a single certificate or CRL extension. The identifier is stored as bare
 * content octets with the hasId flag beside it; contentOf turns an ObjectIdentifier into those
 * octets and extnIdOid turns them back. Comparisons, dotted text and short names all go through
 * extnIdOid, while encode and contentLength use the stored octets directly. Short names come from
 * tables of last arcs, one table for each known prefix.
 */
#include "Extension.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "pkiText.h"

#include <cstring>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBoolean = 0x01;
constexpr unsigned char tagObjectIdentifier = 0x06;

// The content octets of an identifier as the toolkit writes it.
std::string contentOf(const ObjectIdentifier& oid) {
    Buffer b;
    b.writeObjectIdentifier(&oid);
    unsigned char tag;
    uint32_t n;
    b.readHeader(&tag, &n);
    return std::string(reinterpret_cast<const char*>(b.getData()) + b.getPosition(), n);
}

// One row of a name table: the arc that follows the table's prefix, and the name it stands for.
struct NamedArc {
    uint32_t arc;
    const char* name;
};

const NamedArc pkixExtensions[] = {
    {1, "authorityInfoAccess"},
    {2, "biometricInfo"},
    {3, "qcStatements"},
    {11, "subjectInfoAccess"},
};

const NamedArc ocspExtensions[] = {
    {5, "ocspNoCheck"},
    {6, "ocspArchiveCutoff"},
    {7, "ocspServiceLocator"},
};

const NamedArc x509Extensions[] = {
    {9, "subjectDirectoryAttributes"},
    {14, "subjectKeyIdentifier"},
    {15, "keyUsage"},
    {16, "privateKeyUsagePeriod"},
    {17, "subjectAltName"},
    {18, "issuerAltName"},
    {19, "basicConstraints"},
    {20, "cRLNumber"},
    {21, "reasonCode"},
    {23, "instructionCode"},
    {24, "invalidityDate"},
    {27, "deltaCRLIndicator"},
    {28, "issuingDistributionPoint"},
    {29, "certificateIssuer"},
    {30, "nameConstraints"},
    {31, "cRLDistributionPoints"},
    {32, "certificatePolicies"},
    {33, "policyMappings"},
    {35, "authorityKeyIdentifier"},
    {36, "policyConstraints"},
    {37, "extKeyUsage"},
    {60, "expiredCertsOnCRL"},
};

const NamedArc netscapeExtensions[] = {
    {1, "netscapeCertificateType"}, {2, "netscapeBaseURL"},        {3, "netscapeRevocationURL"},
    {4, "netscapeCARevocationURL"}, {7, "netscapeCertRenewalURL"}, {8, "netscapeCAPolicyURL"},
    {12, "netscapeSSLServerName"},  {13, "netscapeComment"},
};

// Only the prefix and the one arc after it are compared, so longer identifiers under a named arc
// get its name.
template <size_t n>
const char* nameUnder(const ObjectIdentifier& oid, const char* prefix, int index,
                      const NamedArc (&table)[n]) {
    if (!oid.startsWithText(prefix) || oid.getArcCount() <= index)
        return nullptr;
    for (const NamedArc& row : table)
        if (row.arc == oid.getArc(index))
            return row.name;
    return nullptr;
}

}  // namespace

Extension::Extension() = default;

Extension::~Extension() = default;

Extension* Extension::clone() const {
    auto* copy = new Extension();
    copy->hasId = hasId;
    copy->extnId = extnId;
    copy->critical = critical;
    copy->extnValue = extnValue;
    return copy;
}

// Puts an OBJECT IDENTIFIER header back in front of the stored octets and parses the result, the
// reverse of contentOf. Nothing is cached, so each call parses again; keep the result when several
// questions are asked of one extension.
std::unique_ptr<ObjectIdentifier> Extension::extnIdOid() const {
    if (!hasId)
        return nullptr;
    Buffer b;
    b.writeHeader(tagObjectIdentifier, uint32_t(extnId.size()));
    b.appendBytes(reinterpret_cast<const unsigned char*>(extnId.data()), uint32_t(extnId.size()));
    auto oid = std::make_unique<ObjectIdentifier>();
    b.readObjectIdentifier(oid.get());
    return oid;
}

char* Extension::getExtnId() const {
    std::unique_ptr<ObjectIdentifier> oid = extnIdOid();
    return oid ? oid->toText() : nullptr;
}

void Extension::setExtnId(const char* oidText) {
    if (!oidText) {
        setExtnIdOid(nullptr);
        return;
    }
    ObjectIdentifier oid(oidText);
    setExtnIdOid(&oid);
}

void Extension::setExtnIdOid(const ObjectIdentifier* oid) {
    // The flag tells a missing identifier from empty octets; encode leaves the field out when it
    // is false.
    hasId = oid != nullptr;
    extnId = oid ? contentOf(*oid) : std::string();
}

unsigned char Extension::hasExtnId(const char* oidText) const {
    std::unique_ptr<ObjectIdentifier> oid = extnIdOid();
    return oid && oidText ? oid->equalsText(oidText) : 0;
}

unsigned char Extension::hasExtnIdOid(const ObjectIdentifier* other) const {
    std::unique_ptr<ObjectIdentifier> oid = extnIdOid();
    return oid ? oid->equals(other) : 0;
}

unsigned char Extension::sameExtnId(const Extension* other) const {
    if (!other)
        return 0;
    std::unique_ptr<ObjectIdentifier> oid = extnIdOid(), theirs = other->extnIdOid();
    // An extension without an identifier matches nothing, not even another one without an
    // identifier.
    return oid ? oid->equals(theirs.get()) : 0;
}

void Extension::setExtnValue(const unsigned char* bytes, uint32_t n) {
    extnValue.set(bytes, n);
}

char* Extension::getExtnShortName() const {
    std::unique_ptr<ObjectIdentifier> oid = extnIdOid();
    if (!oid)
        return nullptr;
    // The number passed is the count of arcs in the prefix, which is also the zero-based index of
    // the arc after it: 8, 9, 3 and 6 for the four prefixes. A changed prefix needs a matching
    // index.
    const char* name = nameUnder(*oid, "1.3.6.1.5.5.7.1", 8, pkixExtensions);
    if (!name)
        name = nameUnder(*oid, "1.3.6.1.5.5.7.48.1", 9, ocspExtensions);
    if (!name)
        name = nameUnder(*oid, "2.5.29", 3, x509Extensions);
    if (!name)
        name = nameUnder(*oid, "2.16.840.1.113730.1", 6, netscapeExtensions);
    // Table names are string literals, so they are copied to give the caller a text of its own in
    // either case.
    return name ? newTextCopy(name) : oid->toText();
}

// Has to follow the same conditions as encode. A critical extension with a 3-octet identifier and
// a 4-octet value counts 5 + 3 + 6 = 14, and encodedLength makes that 16 with the sequence header.
uint32_t Extension::contentLength(Buffer* b) const {
    uint32_t id = uint32_t(extnId.size());
    return (hasId ? b->headerLength(tagObjectIdentifier, id) + id : 0) +
           (critical ? b->booleanEncodedLength(critical) : 0) +
           b->octetStringEncodedLength(extnValue.get(), extnValue.size());
}

uint32_t Extension::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Extension::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (hasId) {
        b->writeHeader(tagObjectIdentifier, uint32_t(extnId.size()));
        b->appendBytes(reinterpret_cast<const unsigned char*>(extnId.data()),
                       uint32_t(extnId.size()));
    }
    if (critical)
        b->writeBoolean(critical);
    b->writeOctetString(extnValue.get(), extnValue.size());
}

int Extension::decode(Buffer* b) {
    // Clears what an earlier use left, since the BOOLEAN may be absent from the input and critical
    // must then read as 0.
    hasId = true;
    extnId.clear();
    critical = 0;
    uint32_t length;
    const unsigned char* id = nullptr;
    BerFrame frame;
    // The identifier is read as a pointer into the buffer, and a temporary ObjectIdentifier serves
    // just to check that the octets form an acceptable identifier. Each holdsField call makes sure
    // the sequence still has a field to read.
    if (!frame.open(b, tagSequence) || !frame.holdsField(b) ||
        !b->readOctetStringTaggedInPlace(&id, &length, tagObjectIdentifier) || !id ||
        !ObjectIdentifier().setContent(id, length) || !frame.holdsField(b))
        return 0;
    // Copied at this point because id points into the buffer's memory and length is used again for
    // the value.
    extnId.assign(reinterpret_cast<const char*>(id), length);
    // The BOOLEAN is optional, but when it is there another field must follow it, because the
    // value is required.
    if (frame.nextTag(b) == tagBoolean && (!b->readBoolean(&critical) || !frame.holdsField(b)))
        return 0;
    unsigned char* value;
    int read = b->readOctetString(&value, &length);
    extnValue.adopt(value, length);
    // Closing the frame is part of the result, so a readable value alone does not make the decode
    // succeed.
    return read && frame.close(b);
}
