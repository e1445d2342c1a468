/*
 * Builds the signer's part of a CAdES-BES envelope with SHA-256 and RSA: the signer info, its
 * signed attributes, the token's signature over them, and the certificate beside it. A signer
 * starts in newSignerInfo, because the signing-certificate attribute reads the issuer and serial
 * number from its identifier. signSigner then completes it, and only after that is it copied into
 * an envelope by appendSigner or into another signer by addCounterSignature. The token session
 * supplies the key's id, the signing time and the choice to leave that time out.
 */
#include "cadesSigner.h"

#include "Attribute.h"
#include "AttributeValue.h"
#include "AttributeValues.h"
#include "Attributes.h"
#include "Buffer.h"
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "DigestAlgorithmIdentifiers.h"
#include "IssuerAndSerialNumber.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "SignerCertificate.h"
#include "SignerIdentifier.h"
#include "SignerInfo.h"
#include "SignerInfos.h"
#include "TokenSession.h"
#include "cvCrypto.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <initializer_list>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* oidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* oidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* oidContentType = "1.2.840.113549.1.9.3";
constexpr const char* oidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* oidSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* oidCounterSignature = "1.2.840.113549.1.9.6";
constexpr const char* oidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";

constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagDirectoryName = 0xA4;
constexpr unsigned char tagUtcTime = 0x17;
constexpr unsigned char tagGeneralizedTime = 0x18;

Bytes bytesOf(const Buffer& b) {
    return Bytes(b.getData(), b.getData() + b.getLength());
}

template <class Encodable>
Bytes encodingOf(const Encodable& value) {
    Buffer b;
    value.encode(&b);
    return bytesOf(b);
}

// A TLV of the tag around the parts, one after another.
Bytes derTlv(unsigned char tag, std::initializer_list<Bytes> parts) {
    // The length stands before the content in DER, so the parts are added up first. A 32-byte hash
    // under tagOctetString becomes 04 20 and the hash, 34 bytes in all.
    uint32_t n = 0;
    for (const Bytes& part : parts)
        n += uint32_t(part.size());
    Buffer b;
    b.writeHeader(tag, n);
    for (const Bytes& part : parts)
        b.appendBytes(part.data(), uint32_t(part.size()));
    return bytesOf(b);
}

void addAttribute(Attributes* list, const char* type, const Bytes& value) {
    list->addCopy(newAttribute(type, value).get());
}

// The signer's signed attributes after adding one.
void addSignedAttribute(SignerInfo* signer, const char* type, const Bytes& value) {
    // The list taken here is owned by this function, so the change reaches the signer only through
    // setSignedAttrs at the end. A signer without signed attributes starts with an empty list.
    std::unique_ptr<Attributes> list(signer->getSignedAttrs());
    if (!list)
        list = std::make_unique<Attributes>();
    addAttribute(list.get(), type, value);
    signer->setSignedAttrs(list.get());
}

// The session's stored UTCTime when it is to be used, else the clock's time: UTCTime up to 2049,
// GeneralizedTime from 2050.
Bytes signingTimeValue() {
    const TokenSession& s = tokenSession();
    Buffer b;
    // The stored text is written as it stands, without a check of its form, so it must already
    // read as a UTCTime.
    if (s.useSigningTimeText && !s.signingTimeText.empty()) {
        b.writeTextTagged(s.signingTimeText.c_str(), tagUtcTime);
        return bytesOf(b);
    }
    const time_t now = sessionNow();
    struct tm t;
    gmtime_r(&now, &t);
    // tm_year counts from 1900, so 50 to 149 means 1950 to 2049, the years two digits can express
    // in a UTCTime. The year 2050 gives 150 and is written with four digits.
    const bool utc = t.tm_year >= 50 && t.tm_year < 150;
    char text[32];
    strftime(text, sizeof text, utc ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &t);
    b.writeTextTagged(text, utc ? tagUtcTime : tagGeneralizedTime);
    return bytesOf(b);
}

// DER SET OF order: the encodings compared as octet strings, the shorter padded with zeros.
bool derBefore(const Bytes& a, const Bytes& b) {
    // With the padding, an encoding and the same one followed by zero bytes count as equal:
    // neither comes before the other, and the stable sort keeps them in their present order.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const unsigned char x = i < a.size() ? a[i] : 0;
        const unsigned char y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

// A copy of a SET OF in DER order.
template <class List>
std::unique_ptr<List> derSorted(const List& list) {
    // Each element is encoded once and paired with its index, so the sort moves only these pairs
    // and the elements are copied afterwards in the final order.
    std::vector<std::pair<Bytes, int>> keyed;
    for (int i = 0; i < list.getCount(); ++i)
        keyed.emplace_back(encodingOf(*list.peekAt(i)), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return derBefore(a.first, b.first); });
    auto sorted = std::make_unique<List>();
    for (const auto& [encoding, index] : keyed)
        sorted->addCopy(list.peekAt(index));
    return sorted;
}

bool holdsCertificate(const CertificateSet* set, const Bytes& der) {
    for (int i = 0; set && i < set->getCount(); ++i) {
        const Certificate* held = set->peekAt(i)->peekCertificate();
        // Comparing encodings works because SignerCertificate::load accepts only a certificate
        // that encodes back to its own bytes. Entries of the set that are not plain certificates
        // are passed over.
        if (held && encodingOf(*held) == der)
            return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<Attribute> newAttribute(const char* type, const std::vector<unsigned char>& value) {
    // The value must be one complete DER encoding, tag and length included, since it is taken as
    // it is. It becomes the only member of the attribute's set of values.
    AttributeValue encoding;
    encoding.setEncoding(value.data(), uint32_t(value.size()));
    AttributeValues values(&encoding);
    auto attribute = std::make_unique<Attribute>();
    attribute->setType(type);
    attribute->setValues(&values);
    return attribute;
}

std::unique_ptr<SignerInfo> newSignerInfo(const SignerCertificate& certificate) {
    auto signer = std::make_unique<SignerInfo>(1);
    SignerIdentifier sid;
    sid.setIssuerAndSerialNumber(certificate.issuerAndSerialNumber().get());
    signer->setSid(&sid);
    signer->setDigestAlgorithm(oidSha256);
    // rsaEncryption names no hash; the digest algorithm above does. Both must agree with
    // signSigner, which hashes with SHA-256 and asks the token for the same.
    signer->setSignatureAlgorithm(oidRsaEncryption);
    return signer;
}

// Adds only what the envelope lacks, so a second signature with the same certificate repeats
// neither the algorithm nor the certificate. The algorithm is handled before the early return,
// because an envelope may hold the certificate without listing SHA-256.
void addSignerCertificate(CMSSignedData* signedData, const SignerCertificate& certificate) {
    std::unique_ptr<DigestAlgorithmIdentifiers> digests(signedData->getDigestAlgorithms());
    if (!digests)
        digests = std::make_unique<DigestAlgorithmIdentifiers>();
    bool hasSha256 = false;
    for (int i = 0; i < digests->getCount(); ++i)
        hasSha256 = hasSha256 || digests->peek(i)->hasAlgorithm(oidSha256);
    if (!hasSha256) {
        AlgorithmIdentifier sha256(oidSha256, 0);
        digests->addCopy(&sha256);
        signedData->setDigestAlgorithms(digests.get());
    }
    if (holdsCertificate(signedData->peekCertificates(), certificate.der()))
        return;
    std::unique_ptr<CertificateSet> set(signedData->getCertificates());
    if (!set)
        set = std::make_unique<CertificateSet>();
    CertificateChoices choice;
    choice.setCertificate(&certificate.certificate());
    set->addCopy(&choice);
    signedData->setCertificates(set.get());
}

void appendSigner(CMSSignedData* signedData, const SignerInfo& signer) {
    std::unique_ptr<SignerInfos> signers(signedData->getSignerInfos());
    if (!signers)
        signers = std::make_unique<SignerInfos>();
    // The envelope gets a copy, so the signer must be complete by now: a signature set on it later
    // would not reach the envelope.
    signers->addCopy(&signer);
    signedData->setSignerInfos(signers.get());
}

// The signer must already be identified by issuer and serial number, as newSignerInfo leaves it,
// because neither pointer is tested. The omitted hash algorithm defaults to SHA-256, so the hash
// has to be of that kind.
void cvAddSigningCertificateV2(SignerInfo* signer, const Sha256& certificateHash) {
    const IssuerAndSerialNumber* issuerSerial = signer->peekSid()->peekIssuerAndSerialNumber();
    const Bytes issuer = encodingOf(*issuerSerial->peekIssuer());
    const Bytes serial = encodingOf(issuerSerial->getSerialNumber());
    // SigningCertificateV2 { certs { ESSCertIDv2 { certHash, issuerSerial { issuer GeneralNames
    // { directoryName [4] Name }, serialNumber } } } }, the hash algorithm left at its default.
    const Bytes hash =
        derTlv(tagOctetString, {Bytes(certificateHash.begin(), certificateHash.end())});
    // Name is a CHOICE in ASN.1, so its tag [4] is explicit: 0xA4 encloses the Name's whole
    // encoding instead of replacing its outer tag.
    const Bytes generalNames = derTlv(tagSequence, {derTlv(tagDirectoryName, {issuer})});
    const Bytes certId = derTlv(tagSequence, {hash, derTlv(tagSequence, {generalNames, serial})});
    addSignedAttribute(signer, oidSigningCertificateV2,
                       derTlv(tagSequence, {derTlv(tagSequence, {certId})}));
}

bool signSigner(SignerInfo* signer, const SignerCertificate& certificate,
                const ObjectIdentifier* contentType, const Sha256& messageDigest) {
    // A null type leaves the attribute out, as CMS requires for a countersignature, which has no
    // content type.
    if (contentType) {
        Buffer type;
        type.writeObjectIdentifier(contentType);
        addSignedAttribute(signer, oidContentType, bytesOf(type));
    }
    if (!tokenSession().detachedSignature)
        addSignedAttribute(signer, oidSigningTime, signingTimeValue());
    addSignedAttribute(signer, oidMessageDigest,
                       derTlv(tagOctetString, {Bytes(messageDigest.begin(), messageDigest.end())}));
    cvAddSigningCertificateV2(signer, certificate.hash());
    // DER wants the members of a SET OF sorted, and a verifier hashes the DER encoding of the
    // attributes. The same sorted list is therefore stored and signed, and a signed attribute
    // added after this point would make the signature fail.
    std::unique_ptr<Attributes> sorted = derSorted(*signer->peekSignedAttrs());
    signer->setSignedAttrs(sorted.get());
    // The signature covers the attributes as a SET (0x31), not under the [0] they are stored in.
    const Bytes signedBytes = encodingOf(*sorted);
    const Sha256 hash = sha256Of(signedBytes.data(), signedBytes.size());
    const std::vector<unsigned char>& id = tokenSession().signerCkaId;
    // 512 bytes hold an RSA signature of a key of up to 4096 bits.
    unsigned char signature[512];
    const int n =
        cvSignHash(id.data(), id.size(), hash.data(), signature, sizeof signature, "SHA256");
    // The signer now has its attributes but no signature. Another attempt needs a new signer info,
    // because a second call on this one would add the attributes again.
    if (n < 0)
        return false;
    signer->setSignature(signature, uint32_t(n));
    return true;
}

bool identifiesCertificate(const SignerInfo& signer, const SignerCertificate& certificate,
                           X509* x509) {
    const SignerIdentifier* sid = signer.peekSid();
    if (!sid)
        return false;
    // The identifier holds either an issuer with serial number or a key identifier, and the first
    // decides alone when it is present. x509 must be the same certificate as the other argument,
    // since only the key identifier is read from it.
    if (const IssuerAndSerialNumber* issuerSerial = sid->peekIssuerAndSerialNumber())
        return encodingOf(*issuerSerial) == encodingOf(*certificate.issuerAndSerialNumber());
    const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(x509);
    // A certificate without the subject key identifier extension gives null here and so does not
    // match.
    return keyId && sid->peekSubjectKeyIdentifier() &&
           Bytes(sid->peekSubjectKeyIdentifier(),
                 sid->peekSubjectKeyIdentifier() + sid->getSubjectKeyIdentifierLength()) ==
               Bytes(ASN1_STRING_get0_data(keyId),
                     ASN1_STRING_get0_data(keyId) + ASN1_STRING_length(keyId));
}

void addCounterSignature(SignerInfo* signer, const SignerInfo& countersigner) {
    std::unique_ptr<Attributes> list(signer->getUnsignedAttrs());
    if (!list)
        list = std::make_unique<Attributes>();
    // A signer counter-signed before gets one more value in its countersignature attribute.
    std::unique_ptr<AttributeValues> values;
    // The values are taken before their attribute is removed, and the loop ends there, because the
    // removal shifts the later indexes. The attribute is built again below with the old values and
    // the new one.
    for (int i = 0; i < list->getCount() && !values; ++i) {
        if (list->hasTypeAt(i, oidCounterSignature)) {
            values.reset(list->peekAt(i)->getValues());
            list->removeAt(i);
        }
    }
    if (!values)
        values = std::make_unique<AttributeValues>();
    // A countersignature's value is a whole SignerInfo, so the countersigner must be signed before
    // it is encoded here.
    const Bytes value = encodingOf(countersigner);
    AttributeValue encoding;
    encoding.setEncoding(value.data(), uint32_t(value.size()));
    values->addCopy(&encoding);
    Attribute attribute;
    attribute.setType(oidCounterSignature);
    attribute.setValues(derSorted(*values).get());
    list->addCopy(&attribute);
    // Unsigned attributes lie outside what the signer's signature covers, so replacing them leaves
    // that signature valid. Values and attributes are each sorted, as both are SET OF.
    signer->setUnsignedAttrs(derSorted(*list).get());
}
