/*
 * Detects the type of a signed file, opens its PKCS#7 or CMS envelope and judges the signers by
 * certificate status, date rules and signature value. verifyFile picks the route; verifyChain
 * walks nested envelopes, and at each level verifyLevel digests the content before verifySigner
 * runs. Time-stamp tokens use the same signer path, with tokenTime set to switch its rules. The
 * steps share members: digests holds the current content's hashes, signatureTime the proven time,
 * and status the first code recorded since it was last set to -1. Report entries go into the
 * element currently open, so elements must be opened and closed in pairs.
 */
#include "SignatureVerifier.h"

#include "AlgorithmIdentifier.h"
#include "Attribute.h"
#include "AttributeValue.h"
#include "AttributeValues.h"
#include "Attributes.h"
#include "BitString.h"
#include "Buffer.h"
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "ContentInfo.h"
#include "CryptoDevice.h"
#include "DigestAlgorithmIdentifiers.h"
#include "DigestInfo.h"
#include "ESSCertID.h"
#include "ESSCertIDv2.h"
#include "EncapsulatedContentInfo.h"
#include "ExtendedCertificateOrCertificate.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "IssuerAndSerialNumber.h"
#include "Logger.h"
#include "MessageImprint.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfo.h"
#include "PKCS7SignerInfos.h"
#include "PKIStatusInfo.h"
#include "PlainData.h"
#include "SignerIdentifier.h"
#include "SignerInfo.h"
#include "SignerInfos.h"
#include "SigningCertificate.h"
#include "SigningCertificateV2.h"
#include "TBSCertificate.h"
#include "TSTInfo.h"
#include "Time.h"
#include "TimeStampResp.h"
#include "Validity.h"
#include "VerificationReport.h"
#include "VerificationServerClient.h"
#include "XmlDocument.h"
#include "base64.h"
#include "engineMessages.h"
#include "extensionValues.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* dataOid = "1.2.840.113549.1.7.1";
constexpr const char* signedDataOid = "1.2.840.113549.1.7.2";
constexpr const char* timeStampedDataOid = "1.2.840.113549.1.9.16.1.31";
constexpr const char* contentTypeAttr = "1.2.840.113549.1.9.3";
constexpr const char* messageDigestAttr = "1.2.840.113549.1.9.4";
constexpr const char* signingTimeAttr = "1.2.840.113549.1.9.5";
constexpr const char* counterSignatureAttr = "1.2.840.113549.1.9.6";
constexpr const char* signingCertificateAttr = "1.2.840.113549.1.9.16.2.12";
constexpr const char* signingCertificateV2Attr = "1.2.840.113549.1.9.16.2.47";
constexpr const char* rsaEncryptionOid = "1.2.840.113549.1.1.1";
constexpr const char* sha1Oid = "1.3.14.3.2.26";
constexpr const char* sha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr const char* signatureTimeStampAttr = "1.2.840.113549.1.9.16.2.14";
constexpr const char* tstInfoOid = "1.2.840.113549.1.9.16.1.4";
// Extended key usage handed to the validator when the certificate belongs to a time-stamp signer;
// ordinary signers are checked without a required usage.
constexpr const char* timeStampingOid = "1.3.6.1.5.5.7.3.8";
constexpr const char* subjectKeyIdOid = "2.5.29.14";
// 30 June 2011, 23:59:59 Italian summer time.
constexpr time_t july2011 = 1309471199;
// 30 August 2010, 23:59:59 Italian summer time: SHA-1 time-stamps after it are refused.
constexpr time_t august2010 = 1283205599;
// 4 December 2009, 00:00 Italian time: the status of a certificate that expired before it cannot
// be learnt from a CRL that does not say how long it keeps expired certificates.
constexpr time_t statusKeptSince = 1259881200;
// Time-stamps up to 27 April 2004, 23:59:59 Italian summer time have no legal validity period;
// those before 4 December 2004, 00:00 Italian time keep 5 years, later ones 20.
constexpr time_t noPeriodUntil = 1083103199;
constexpr time_t twentyYearsFrom = 1102114800;
// Serves twice in detectFileType: a file shorter than this is reported as unreadable, and the MIME
// and XML markers are searched only within this many first bytes.
constexpr uint32_t detectionLength = 128;
// How much of a DER file the detection reads: enough to reach a CMS eContentType behind many
// digest algorithms.
constexpr uint32_t derHeadLength = 8192;

// Takes ownership of a char array returned by an accessor, copies it into the string and frees it.
// Null becomes an empty string, so callers can compare or print the result without a check.
std::string text(char* owned) {
    std::unique_ptr<char[]> held(owned);
    return held ? held.get() : "";
}

// A missing algorithm gives an empty text, which equals none of the OID constants, so a null
// pointer simply fails the comparisons made by the callers.
std::string oidText(const AlgorithmIdentifier* algorithm) {
    return algorithm ? text(algorithm->getAlgorithmText()) : "";
}

// A null time counts as not after the day. The comparison is strict: 1309471199 is still within
// the limit and 1309471200 is past it.
bool isAfterJuly2011(const Time* time) {
    return time && time->getSeconds() > july2011;
}

// The single value of the attribute; null when the attribute has none or several.
const AttributeValue* singleValue(const Attribute* attribute) {
    // The attribute itself must not be null. Callers ensure this by testing the count from
    // findAttribute, or the returned pointer, first.
    const AttributeValues* values = attribute->peekValues();
    return values && values->getCount() == 1 ? values->peekAt(0) : nullptr;
}

// The attributes of the type, counted.
const Attribute* findAttribute(const Attributes* attributes, const char* oid, int* count) {
    // The first match is returned even when there are several, so a caller that needs exactly one
    // must look at the count too. A null attribute set gives null and a count of 0, which lets
    // signers without attributes pass through here.
    const Attribute* found = nullptr;
    *count = 0;
    for (int i = 0; attributes && i < attributes->getCount(); ++i)
        if (attributes->hasTypeAt(i, oid)) {
            found = found ? found : attributes->peekAt(i);
            ++*count;
        }
    return found;
}

// Encodes the certificate again and copies the bytes out before the local buffer goes away. The
// result feeds the certificate hashes, the Base64 sent to the verification server and the list
// that signedBy searches.
std::vector<unsigned char> encodingOf(const Certificate* certificate) {
    Buffer der;
    certificate->encode(&der);
    return {der.getData(), der.getData() + der.getLength()};
}

// Finds "needle" ignoring case within n bytes.
bool containsNoCase(const unsigned char* bytes, uint32_t n, const char* needle) {
    // k is a size_t, so i + k cannot wrap in 32 bits, and a needle longer than n ends the loop
    // before any byte is read.
    const size_t k = strlen(needle);
    for (uint32_t i = 0; i + k <= n; ++i)
        if (strncasecmp(reinterpret_cast<const char*>(bytes) + i, needle, k) == 0)
            return true;
    return false;
}

// The case-sensitive counterpart of containsNoCase, with the same bounds.
bool contains(const unsigned char* bytes, uint32_t n, const char* needle) {
    const size_t k = strlen(needle);
    for (uint32_t i = 0; i + k <= n; ++i)
        if (memcmp(bytes + i, needle, k) == 0)
            return true;
    return false;
}

// Decodes Base64 text (PEM armour lines skipped) into bytes; empty when nothing decodes.
std::vector<unsigned char> decodeBase64Text(const unsigned char* bytes, uint32_t n) {
    std::string body;
    body.reserve(n);
    // Line state: the first character of a line decides whether the whole line is dropped. For
    // "-----BEGIN X-----", CR LF, "MIIB" only "MIIB" reaches the decoder. The LF after a CR counts
    // as an empty line and changes nothing.
    bool lineStart = true;
    bool skipping = false;
    for (uint32_t i = 0; i < n; ++i) {
        const char c = char(bytes[i]);
        if (lineStart)
            skipping = c == '-';
        lineStart = c == '\n' || c == '\r';
        if (!skipping && !lineStart)
            body += c;
    }
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> decoded(
        base64Decode(body.data(), uint32_t(body.size()), &length));
    if (!decoded)
        return {};
    return {decoded.get(), decoded.get() + length};
}

// The first derHeadLength bytes (or fewer) the file's Base64 text decodes to, read piecewise in the
// way decodeBase64Text reads a whole text; empty when nothing decodes.
std::vector<unsigned char> base64TextHead(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Four alphabet characters give three bytes; the head is read whole.
    constexpr uint32_t wanted = (derHeadLength + 2) / 3 * 4;
    std::string body;
    // Counts only characters that carry data. Padding and blanks still go into body for the
    // decoder, but they yield no bytes and must not end the reading early.
    uint32_t alphabet = 0;
    // The line state lives outside the read loop, so an armour line cut by the end of one 64 KiB
    // piece is still skipped at the start of the next.
    bool lineStart = true;
    bool skipping = false;
    std::vector<char> piece(65536);
    ssize_t n = 0;
    // Stops once the head is covered: (8192 + 2) / 3 * 4 is 10924 characters, which decode to 8193
    // bytes. A large file is therefore not read to its end just to learn its type. A read error
    // ends the loop like the end of the file, and what was gathered is still decoded.
    while (alphabet < wanted && (n = read(fd, piece.data(), piece.size())) > 0) {
        for (ssize_t i = 0; i < n && alphabet < wanted; ++i) {
            const char c = piece[size_t(i)];
            if (lineStart)
                skipping = c == '-';
            lineStart = c == '\n' || c == '\r';
            if (skipping || lineStart)
                continue;
            body += c;
            alphabet += std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
        }
    }
    close(fd);
    return decodeBase64Text(reinterpret_cast<const unsigned char*>(body.data()),
                            uint32_t(body.size()));
}

// Reads SEQUENCE, then the next header; the tag of that header, 0 when unreadable.
unsigned char innerTag(Buffer* b) {
    // Leaves the buffer just before the inner header, so a caller can go on to read that element.
    // A result of 0 also covers input that does not start with a SEQUENCE.
    uint32_t length = 0;
    unsigned char tag = 0;
    if (b->readSequenceHeader(&length) != 1)
        return 0;
    const uint32_t at = b->getPosition();
    if (b->readHeader(&tag, &length) != 1)
        return 0;
    // The inner header was only looked at, so the position goes back to its start; detectDer then
    // reads the object identifier from there.
    b->setPosition(at);
    return tag;
}

// The type of DER bytes (the whole file, or its first bytes).
int detectDer(const unsigned char* bytes, uint32_t n) {
    Buffer b;
    b.attach(bytes, n);
    // The first element inside the outer SEQUENCE separates the formats. A time-stamp response
    // starts with its status, another SEQUENCE (0x30), while a ContentInfo starts with an object
    // identifier (0x06).
    const unsigned char tag = innerTag(&b);
    if (tag == 0x30)
        return SignatureVerifier::timeStampResponse;
    ObjectIdentifier type;
    if (tag != 0x06 || b.readObjectIdentifier(&type) != 1)
        return SignatureVerifier::unknown;
    if (type.equalsText(timeStampedDataOid))
        return SignatureVerifier::timeStampedData;
    if (!type.equalsText(signedDataOid))
        return SignatureVerifier::unknown;
    // The content of a ContentInfo sits in an explicit [0] wrapper, tag 0xA0, which has to be
    // stepped over to reach the SignedData.
    unsigned char explicitTag = 0;
    uint32_t length = 0;
    if (b.readHeader(&explicitTag, &length) != 1 || explicitTag != 0xA0)
        return SignatureVerifier::unknown;
    // The reads further down start again at the SignedData SEQUENCE header, so they rely on the
    // probe leaving the position where it was.
    const int version = SignedData::probeVersion(&b);
    if (version == 1)
        return SignatureVerifier::pkcs7;
    if (version != 3 && version != 4)
        return SignatureVerifier::unknown;
    // The encapsulated content type decides between CMS data and a time-stamp token: it follows
    // the version and the digest algorithms.
    unsigned char field = 0;
    // The digest algorithms are skipped by their length, so their SET must have a definite one.
    // The SEQUENCE headers around them may use the indefinite form.
    unsigned char definite = 0;
    int32_t version32 = 0;
    ObjectIdentifier contentType;
    if (b.readHeaderForm(&field, &length, &definite) != 1 || field != 0x30 ||
        b.readInteger(&version32) != 1 || b.readHeaderForm(&field, &length, &definite) != 1 ||
        field != 0x31 || !definite)
        return SignatureVerifier::unknown;
    // Compares with the bytes left instead of adding to the position, so a huge length cannot wrap
    // around. A SET that runs past the bytes handed in, which may be only the head of the file,
    // gives unknown.
    if (length > b.getLength() - b.getPosition())
        return SignatureVerifier::unknown;
    b.setPosition(b.getPosition() + length);
    if (b.readHeaderForm(&field, &length, &definite) != 1 || field != 0x30 ||
        b.readObjectIdentifier(&contentType) != 1)
        return SignatureVerifier::unknown;
    // Any content type other than data or signedData is routed as a token here.
    // verifyTimeStampToken tests for the TSTInfo type itself and fails with 5169 when it is
    // something else.
    return contentType.equalsText(dataOid) || contentType.equalsText(signedDataOid)
               ? SignatureVerifier::cms
               : SignatureVerifier::timeStampToken;
}

}  // namespace

// One view of a signer for both PKCS#7 and CMS, so that the judging code needs no cases for the
// format. Apart from the serial text, the members point into the decoded signer info and own
// nothing: that object must live as long as the Signer is used.
struct SignatureVerifier::Signer {
    const Name* issuer = nullptr;
    std::string serial;
    const unsigned char* keyId = nullptr;
    uint32_t keyIdLength = 0;
    const AlgorithmIdentifier* digestAlgorithm = nullptr;
    const AlgorithmIdentifier* signatureAlgorithm = nullptr;
    const Attributes* signedAttributes = nullptr;
    const Attributes* unsignedAttributes = nullptr;
    const unsigned char* signature = nullptr;
    uint32_t signatureLength = 0;

    static Signer of(const PKCS7SignerInfo* info) {
        Signer s;
        // Without an issuer and serial, issuer and keyId both stay null, and findCertificate then
        // matches no certificate.
        if (const IssuerAndSerialNumber* id = info->peekIssuerAndSerialNumber()) {
            s.issuer = id->peekIssuer();
            s.serial = text(id->getSerialNumberText(16));
        }
        s.digestAlgorithm = info->peekDigestAlgorithm();
        s.signatureAlgorithm = info->peekDigestEncryptionAlgorithm();
        s.signedAttributes = info->peekAuthenticatedAttributes();
        s.unsignedAttributes = info->peekUnauthenticatedAttributes();
        s.signature = info->peekEncryptedDigest();
        s.signatureLength = info->getEncryptedDigestLength();
        return s;
    }

    // CMS can name the signer by issuer and serial or by subject key identifier. Both are copied
    // when present, and findCertificate uses the key identifier only when there is no issuer.
    static Signer of(const SignerInfo* info) {
        Signer s;
        if (const SignerIdentifier* sid = info->peekSid()) {
            if (const IssuerAndSerialNumber* id = sid->peekIssuerAndSerialNumber()) {
                s.issuer = id->peekIssuer();
                s.serial = text(id->getSerialNumberText(16));
            }
            s.keyId = sid->peekSubjectKeyIdentifier();
            s.keyIdLength = sid->getSubjectKeyIdentifierLength();
        }
        s.digestAlgorithm = info->peekDigestAlgorithm();
        s.signatureAlgorithm = info->peekSignatureAlgorithm();
        s.signedAttributes = info->peekSignedAttrs();
        s.unsignedAttributes = info->peekUnsignedAttrs();
        s.signature = info->peekSignature();
        s.signatureLength = info->getSignatureLength();
        return s;
    }
};

// One opened envelope. content, certificates and signers refer to data inside the ContentInfo, so
// owner is kept here to hold it alive. judgeRawSigner builds one without an owner, around a
// certificate that its caller holds.
struct SignatureVerifier::Level {
    int version = 0;
    std::unique_ptr<ContentInfo> owner;
    const ContentInfo* info = nullptr;
    const DigestAlgorithmIdentifiers* digestAlgorithms = nullptr;
    bool contentIsData = false;
    const unsigned char* content = nullptr;
    uint32_t contentLength = 0;
    // Entries can be null where a certificate choice holds no plain certificate; findCertificate
    // skips those.
    std::vector<const Certificate*> certificates;
    std::vector<Signer> signers;
};

// The content's hash under one algorithm. A null digest means the algorithm was listed but could
// not be computed, which findDigest reports as 5154 instead of the 5220 of an algorithm that is
// absent.
struct SignatureVerifier::DocumentDigest {
    std::string algorithm;
    std::unique_ptr<DigestInfo> digest;
};

// What the status check learnt about a certificate without refusing it. judgeSigner weighs it
// against the verification time afterwards. A code of -1 means nothing to weigh, and a null date
// means it is not known.
struct SignatureVerifier::CertificateFinding {
    int code = -1;
    std::unique_ptr<Time> revoked;
    std::unique_ptr<Time> expiredCertsOnCrl;
    std::unique_ptr<Time> caRevoked;
    std::unique_ptr<Time> caNotAfter;
    std::unique_ptr<Time> caNotBefore;
};

SignatureVerifier::SignatureVerifier(CryptoDevice* device, TrustStore* store)
    : device(device),
      store(store),
      validator(device, store),
      server(std::make_unique<VerificationServerClient>()) {}

// Defined here because destroying the digests vector needs the complete DocumentDigest type, which
// exists only in this file.
SignatureVerifier::~SignatureVerifier() = default;

// The logger is created on the first call and kept on later ones, which only change the level. The
// validator and the server client get the same level, so all three log alike.
void SignatureVerifier::setLogLevel(unsigned char level) {
    if (!logger)
        logger = std::make_unique<Logger>();
    logger->setLevel(level);
    validator.setLogLevel(level);
    server->setLogLevel(level);
}

void SignatureVerifier::dropLoggers() {
    logger.reset();
    validator.dropLoggers();
    server->dropLogger();
}

// logger is null until setLogLevel has been called, and again after dropLoggers, so logEngineLine
// can be handed a null logger.
void SignatureVerifier::logEvent(int level, int code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logEngineLine(logger.get(), level, code, format, arguments);
    va_end(arguments);
}

void SignatureVerifier::setSkipList(std::vector<std::string> names) {
    validator.setSkipList(std::move(names));
}

// The old date is dropped before the new one is examined. After a refusal, or a null argument,
// verificationTime falls back to the current time.
bool SignatureVerifier::setVerificationDate(const Time* date) {
    verificationDate.reset();
    if (!date)
        return true;
    // Only a date in the past is accepted; the present second itself is already refused.
    if (date->getSeconds() >= Time::currentSeconds()) {
        logEvent(3, 5226, engineMessage(5226), text(date->getText()).c_str());
        return false;
    }
    verificationDate = std::make_unique<Time>();
    verificationDate->setUtcTime(date->getSeconds());
    return true;
}

// Returns a fresh object each time, either a copy of the configured date or the current time, so
// the caller may keep it after the configured date changes.
std::unique_ptr<Time> SignatureVerifier::verificationTime() const {
    return std::unique_ptr<Time>(verificationDate ? verificationDate->clone() : Time::nowUtc());
}

void SignatureVerifier::logSummary(bool allOk) {
    if (allOk)
        logEvent(6, 4622, "%s", engineInfo(4622).text);
    else
        logEvent(6, 5203, "%s", engineMessage(5203));
}

void SignatureVerifier::fail(int code) {
    failText(code, engineMessage(code));
}

// Records a failure in three places. status keeps the first code only, while each failure is
// logged and written to the report. The KO goes into the element open at this moment, so callers
// must have the right element open. The message is a separate argument because the expired-list
// case reports code 5156 with the text of 5227.
void SignatureVerifier::failText(int code, const char* message) {
    if (status == -1)
        status = code;
    logEvent(3, code, "%s", message);
    if (report) {
        report->addTextElement("errorMessage", message);
        report->addTextElement("status", "KO");
    }
}

// Works from the first 8192 bytes, testing the cheap markers first and leaving the Base64 attempt
// for last, since that opens the file again. No content is verified here; the result only selects
// a route in verifyFile.
int SignatureVerifier::detectFileType(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unreadable;
    std::vector<unsigned char> head(derHeadLength);
    uint32_t got = 0;
    ssize_t n = 0;
    // read may return fewer bytes than asked for, so it is repeated until the head is full or the
    // file ends.
    while (got < derHeadLength && (n = read(fd, head.data() + got, derHeadLength - got)) > 0)
        got += uint32_t(n);
    close(fd);
    if (got < detectionLength)
        return unreadable;
    // A DER envelope may carry an XML or MIME document within its first 128 bytes. The text
    // markers are therefore looked for only when the file does not start with a SEQUENCE.
    if (head[0] != 0x30) {
        if (containsNoCase(head.data(), detectionLength, "Mime-Version:"))
            return m7m;
        if (contains(head.data(), detectionLength, "<?xml version"))
            return xml;
    }
    if (memcmp(head.data(), "%PDF-", 5) == 0)
        return pdf;
    // Catches XML without a declaration. The declaration was searched for within the first 128
    // bytes above, so it is also found after a leading mark or blank.
    if (head[0] == '<')
        return xml;
    if (head[0] == 0x30)
        return detectDer(head.data(), got);
    const std::vector<unsigned char> der = base64TextHead(path);
    return der.empty() ? unknown : detectDer(der.data(), uint32_t(der.size()));
}

// Leaves input holding DER whichever form the file had. The first byte tells them apart: DER
// starts with 0x30, while the Base64 of a SEQUENCE starts with "M", because the top six bits of
// 0x30 are 12.
bool SignatureVerifier::loadInput(const char* path) {
    input = std::make_unique<Buffer>();
    if (!input->loadFile(path) || input->getLength() == 0)
        return false;
    if (input->getData()[0] == 0x30)
        return true;
    const std::vector<unsigned char> der = decodeBase64Text(input->getData(), input->getLength());
    input = std::make_unique<Buffer>();
    input->append(der.data(), uint32_t(der.size()));
    // Appending is done, so reading has to start at the first byte again.
    input->setPosition(0);
    return !der.empty();
}

// Answers for the last verifyFile call, which empties the list at its start. The list holds
// signers that passed judgeSigner; time-stamp signers and counter-signers are not added. The match
// is on the exact DER bytes.
bool SignatureVerifier::signedBy(const std::vector<unsigned char>& certificate) const {
    for (const std::vector<unsigned char>& der : signedByCertificates)
        if (der == certificate)
            return true;
    return false;
}

// The return value tells whether there was something to verify, not whether it was valid: an
// unknown or unreadable file gives 0, while verifyChain returns 1 even after a failed signature.
// The verdict is in status and in the report.
int SignatureVerifier::verifyFile(const char* path, const char* detached, const char* extraction) {
    signedByCertificates.clear();
    const int type = detectFileType(path);
    // Must come before the plain route, which would take the time-stamp reply for the signed
    // document itself.
    if ((type == pkcs7 || type == cms) && detached && isTimeStampReply(detached))
        return verifyPkcs7WithTimeStampResponse(path, detached, extraction);
    if (type == pkcs7 || type == cms)
        return verifySignedFile(path, detached, extraction, type);
    if (type == timeStampResponse || type == timeStampToken)
        return verifyTimeStampFile(path, detached, type);
    if (type == m7m)
        return verifyM7mFile(path, extraction);
    if (type == timeStampedData)
        return verifyTsdFile(path, detached, extraction);
    if (type == pdf)
        return verifyPdfFile(path, extraction);
    if (type == xml)
        return verifyXmlFile(path);
    const bool unreadableFile = type == unreadable;
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addTextElement("errorMessage", unreadableFile
                                                   ? "Non e' possibile leggere il file"
                                                   : "File di input con formato non conosciuto");
        report->addTextElement("status", "KO");
        report->goToParent();
    }
    return 0;
}

// Sets up the members that verifyChain reads, input and document, and clears them afterwards so
// that a later file does not see them. It also opens and closes the outermost signedData element.
int SignatureVerifier::verifySignedFile(const char* path, const char* detached,
                                        const char* extraction, int type) {
    status = -1;
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", type == cms ? "CMS file" : "PKCS7 file");
    }
    document.clear();
    bool loaded = loadInput(path);
    if (loaded && detached && *detached) {
        Buffer separate;
        if (report)
            report->addAttribute("detachedDocument", detached);
        // An unreadable detached document fails the whole file with 5122; the verification does
        // not fall back to the content inside the envelope.
        loaded = separate.loadFile(detached) == 255;
        document.assign(separate.getData(), separate.getData() + separate.getLength());
    }
    int result = 0;
    if (!loaded)
        fail(5122);
    else
        result = verifyChain(extraction);
    if (report)
        report->goToParent();
    // Released only now because verifyChain decodes the outer envelope in place, from this buffer.
    input.reset();
    document.clear();
    return result;
}

// Turns either decoded form into a Level. It returns false when the content type is not signedData
// or the content is neither of the two known classes. What it fills in points into info, which
// must outlive the level.
bool SignatureVerifier::readLevel(ContentInfo* info, Level* level) {
    level->info = info;
    if (!info->hasContentType(signedDataOid))
        return false;
    const Content* content = info->peekContent();
    if (const auto* p7 = dynamic_cast<const PKCS7SignedData*>(content)) {
        // Fixed at 1 whatever the structure states, since this value marks the PKCS#7 form for the
        // later steps. The CMS branch takes the version from the data, and verifyLevel accepts 3
        // and 4 there.
        level->version = 1;
        level->digestAlgorithms = p7->peekDigestAlgorithms();
        const ContentInfo* inner = p7->peekContentInfo();
        level->contentIsData = inner && inner->hasContentType(dataOid);
        if (const auto* data =
                inner ? dynamic_cast<const PlainData*>(inner->peekContent()) : nullptr) {
            level->content = data->peekData();
            level->contentLength = data->getLength();
        }
        const ExtendedCertificatesAndCertificates* set = p7->peekCertificates();
        // Certificates past maxCertificates are left out, so a signer whose certificate comes
        // later in the set ends with 5125.
        for (int i = 0; set && i < set->getCount() && i < maxCertificates; ++i)
            level->certificates.push_back(set->peekAt(i)->peekCertificate());
        const PKCS7SignerInfos* signers = p7->peekSignerInfos();
        for (int i = 0; signers && i < signers->getCount(); ++i)
            level->signers.push_back(Signer::of(signers->peekAt(i)));
        return true;
    }
    if (const auto* cms = dynamic_cast<const CMSSignedData*>(content)) {
        level->version = cms->getVersion();
        level->digestAlgorithms = cms->peekDigestAlgorithms();
        const EncapsulatedContentInfo* inner = cms->peekEncapContentInfo();
        level->contentIsData = inner && inner->hasEContentType(dataOid);
        if (inner) {
            // Null for a detached signature. verifyLevel then fails with 5193 unless the document
            // was supplied separately.
            level->content = inner->peekEContent();
            level->contentLength = inner->getEContentLength();
        }
        const CertificateSet* set = cms->peekCertificates();
        for (int i = 0; set && i < set->getCount() && i < maxCertificates; ++i)
            level->certificates.push_back(set->peekAt(i)->peekCertificate());
        const SignerInfos* signers = cms->peekSignerInfos();
        for (int i = 0; signers && i < signers->getCount(); ++i)
            level->signers.push_back(Signer::of(signers->peekAt(i)));
        return true;
    }
    return false;
}

// A signed envelope inside the content bytes (DER, or Base64 text of one); null when none.
static std::unique_ptr<ContentInfo> nestedEnvelope(const unsigned char* bytes, uint32_t n,
                                                   std::vector<unsigned char>* decoded) {
    auto info = std::make_unique<ContentInfo>();
    Buffer b;
    b.attach(bytes, n);
    // Content that decodes as DER but is some other type is not an envelope, and Base64 is not
    // tried for it. Only when decoding fails does the Base64 test follow.
    if (n > 0 && bytes[0] == 0x30 && info->decode(&b) == 1)
        return info->hasContentType(signedDataOid) ? std::move(info) : nullptr;
    // Base64: the first 30 characters must already show a SEQUENCE and an OID.
    uint32_t probeLength = 0;
    // A cheap look before decoding a possibly large document: 30 characters give at most 22 bytes,
    // enough to show the outer header and the tag of the object identifier.
    std::unique_ptr<unsigned char[]> probe(base64Decode(reinterpret_cast<const char*>(bytes),
                                                        std::min<uint32_t>(n, 30), &probeLength));
    Buffer head;
    if (!probe)
        return nullptr;
    head.attach(probe.get(), probeLength);
    if (innerTag(&head) != 0x06)
        return nullptr;
    *decoded = decodeBase64Text(bytes, n);
    Buffer whole;
    whole.attach(decoded->data(), uint32_t(decoded->size()));
    // Starts from a new object, since the DER attempt above may have left the first one partly
    // filled.
    info = std::make_unique<ContentInfo>();
    if (info->decode(&whole) != 1 || !info->hasContentType(signedDataOid))
        return nullptr;
    return info;
}

// Verifies the outer envelope, then each envelope found inside the content just verified. The walk
// goes down only from a level whose signers all passed. The innermost content reached is what gets
// extracted.
int SignatureVerifier::verifyChain(const char* extraction) {
    auto outer = std::make_unique<ContentInfo>();
    // Only 1 is success. The result 2 has its own message code, 5185; other failures are reported
    // as 5123.
    const int decoded = outer->decodeInPlace(input.get());
    if (decoded != 1) {
        fail(decoded == 2 ? 5185 : 5123);
        return 0;
    }
    auto level = std::make_unique<Level>();
    level->owner = std::move(outer);
    if (!readLevel(level->owner.get(), level.get())) {
        fail(5124);
        return 0;
    }
    const std::string path = extraction ? extraction : "";
    // The outer level verifies the detached document when one was given; every deeper level
    // reads the bytes that the level above verified.
    Spans detached = documentSpans;
    // Spans set beforehand in documentSpans take precedence; the loaded detached document is used
    // only when there are none.
    if (detached.empty() && !document.empty())
        detached.push_back({document.data(), uint32_t(document.size())});
    bool detachedOuter = !detached.empty();
    bool allOk = true;
    int opened = 0;
    const unsigned char* content = nullptr;
    uint32_t contentLength = 0;
    // Two buffers used in turn, so that decoding a level's content does not overwrite the buffer
    // the level itself was decoded from. Pass 1 fills index 1 and pass 2 index 0. Pass 3 fills
    // index 1 again, and by then the level read from it has been replaced.
    std::vector<unsigned char> base64Holder[2];
    for (int n = 1;; ++n) {
        const Spans parts =
            detachedOuter ? detached : Spans{{level->content, level->contentLength}};
        detachedOuter = false;
        const bool ok = verifyLevel(level.get(), parts);
        allOk = allOk && ok;
        // Cleared on each pass and set again only after the level has passed, so a level that
        // fails leaves nothing to extract.
        content = nullptr;
        contentLength = 0;
        // A document in several spans is a file of its own kind, never an envelope.
        if (parts.size() != 1)
            break;
        const unsigned char* doc = parts[0].data;
        const uint32_t docLength = parts[0].length;
        // A PKCS#7 level whose inner type is not data has no document that could be opened further
        // or extracted.
        if (!ok || !doc || docLength == 0 || (level->version == 1 && !level->contentIsData))
            break;
        content = doc;
        contentLength = docLength;
        std::vector<unsigned char>& holder = base64Holder[n % 2];
        std::unique_ptr<ContentInfo> nested = nestedEnvelope(doc, docLength, &holder);
        // Mode 0 verifies the outer envelope only. Mode 1 opens the inner ones without further
        // traces. Other modes also save each intermediate envelope and give it its own signedData
        // element.
        if (!nested || nestedSignatureMode == 0)
            break;
        // Bounds the nesting: the pass numbered 64 is the last, so no more than 64 envelopes are
        // verified.
        if (n >= 64)
            break;
        if (nestedSignatureMode != 1) {
            // The content verified by pass n is itself the next envelope, so it is saved under the
            // extraction name plus ".sig1", ".sig2" and so on.
            if (!path.empty() &&
                !writeContent(path + ".sig" + std::to_string(n), doc, docLength, "encapsulated"))
                break;
            if (report) {
                report->addElement("signedData");
                ++opened;
            }
        }
        auto next = std::make_unique<Level>();
        next->owner = std::move(nested);
        if (!readLevel(next->owner.get(), next.get())) {
            fail(5124);
            allOk = false;
            content = nullptr;
            break;
        }
        // The nested envelope's own bytes must outlive the level that held them.
        level = std::move(next);
    }
    // Closes exactly the elements opened for nested levels, which lie inside one another. The
    // outermost signedData is closed by the caller.
    while (report && opened-- > 0)
        report->goToParent();
    // The document is written only when all the levels passed. level is still alive here, and
    // content points into it or into the detached document.
    if (!path.empty() && content && allOk)
        writeContent(path, content, contentLength, "content");
    // Means that the envelope could be read. Whether the signatures held is told by status and the
    // report.
    return 1;
}

// The bytes into a file created 0644 or emptied, never through a link.
static bool writeWhole(const std::string& name, const unsigned char* data, size_t length) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    // write may take only part of the data, so the loop continues from done. A result of 0 counts
    // as failure, which keeps it from looping without progress. With a length of 0 an empty file
    // is created and counts as written.
    for (size_t done = 0; written && done < length;) {
        const ssize_t n = write(fd, data + done, length - done);
        written = n > 0;
        done += written ? size_t(n) : 0;
    }
    if (fd >= 0)
        written = close(fd) == 0 && written;
    return written;
}

// A failed write here goes through fail and so affects status and the report, unlike in writePart,
// which only logs it.
bool SignatureVerifier::writeContent(const std::string& name, const unsigned char* data,
                                     uint32_t length, const char* attribute) {
    if (!writeWhole(name, data, length)) {
        fail(5139);
        return false;
    }
    if (report)
        report->addAttribute(attribute, name.c_str());
    return true;
}

void SignatureVerifier::writePart(const char* path, const std::string& name,
                                  const unsigned char* data, uint32_t length, bool asBase64,
                                  const char* attribute) {
    // Device and inode together identify a file whatever its name, including through links. If the
    // target is the file being verified, nothing is written, because opening it for writing would
    // empty it. A target that does not exist yet makes stat fail and counts as different.
    struct stat verified {};
    struct stat target {};
    const bool same = stat(path, &verified) == 0 && stat(name.c_str(), &target) == 0 &&
                      verified.st_dev == target.st_dev && verified.st_ino == target.st_ino;
    bool written = false;
    if (!same && asBase64) {
        std::unique_ptr<char[]> text(base64Encode(data, length));
        std::string lines;
        // Breaks the text into lines of 64 characters, each ended by CR LF. For example, 100 bytes
        // give 136 characters, written as lines of 64, 64 and 8.
        for (size_t at = 0, n = text ? strlen(text.get()) : 0; at < n; at += 64)
            lines.append(text.get() + at, std::min<size_t>(64, n - at)).append("\r\n");
        written = text && writeWhole(name, reinterpret_cast<const unsigned char*>(lines.data()),
                                     lines.size());
    } else if (!same) {
        written = writeWhole(name, data, length);
    }
    // A part that cannot be written is logged and left out of the report; it does not change the
    // verdict.
    if (!written) {
        logEvent(6, 5139, "%s", engineMessage(5139));
        return;
    }
    logEvent(6, 4624, "Estratto file: %s", name.c_str());
    if (report)
        report->addAttribute(attribute, name.c_str());
}

// The caller must have chosen the algorithm with selectDigest and owns the result, which is null
// on failure. Several spans are hashed in order as one continuous message, which is how a document
// with a gap in it is digested without copying.
DigestInfo* SignatureVerifier::digestSpans(const Spans& parts) {
    if (parts.size() == 1)
        return device->digest(parts[0].data, parts[0].length);
    if (device->digestInit() != CKR_OK)
        return nullptr;
    for (const Span& part : parts)
        if (device->digestUpdate(part.data, part.length) != CKR_OK)
            return nullptr;  // a failed update ends the operation
    return device->digestFinal();
}

// Hashes the content once per listed algorithm, before any signer is judged, so that signers
// sharing an algorithm share the hash. It returns false only for missing data. An algorithm that
// fails leaves an entry with a null digest, and only the signers using it fail.
bool SignatureVerifier::computeDigests(const Level& level, const Spans& parts) {
    digests.clear();
    if (parts.empty() ||
        std::any_of(parts.begin(), parts.end(), [](const Span& p) { return !p.data; })) {
        fail(5193);
        return false;
    }
    bool haveSha256 = false;
    const DigestAlgorithmIdentifiers* list = level.digestAlgorithms;
    // maxDigests bounds the work, as each listed algorithm means another pass over the whole
    // content, duplicates included.
    for (int i = 0; list && i < list->getCount() && i < maxDigests; ++i) {
        DocumentDigest entry;
        entry.algorithm = oidText(list->peek(i));
        haveSha256 = haveSha256 || entry.algorithm == sha256Oid;
        if (device->selectDigest(list->peek(i)))
            entry.digest.reset(digestSpans(parts));
        digests.push_back(std::move(entry));
    }
    // SHA-256 is computed even when the envelope does not list it, so a signer using it finds its
    // digest instead of ending with 5220.
    if (!haveSha256) {
        AlgorithmIdentifier sha256(sha256Oid);
        DocumentDigest entry;
        entry.algorithm = sha256Oid;
        if (device->selectDigest(&sha256))
            entry.digest.reset(digestSpans(parts));
        digests.push_back(std::move(entry));
    }
    return true;
}

// The returned digest still belongs to the digests list, so a caller that wants to keep or replace
// it must clone it. With a duplicate algorithm the first entry is the one used.
const DigestInfo* SignatureVerifier::findDigest(const AlgorithmIdentifier* algorithm,
                                                int* code) const {
    const std::string wanted = oidText(algorithm);
    for (const DocumentDigest& entry : digests)
        if (entry.algorithm == wanted) {
            *code = entry.digest ? -1 : 5154;
            return entry.digest.get();
        }
    *code = 5220;
    return nullptr;
}

// Judges the signers of one envelope over the given spans: the detached document for the outer
// level, or the content of the envelope. An envelope without signers fails, so an empty list
// cannot pass as valid.
bool SignatureVerifier::verifyLevel(Level* level, const Spans& parts) {
    if (level->version != 1 && level->version != 3 && level->version != 4) {
        fail(5124);
        return false;
    }
    if (level->signers.empty()) {
        fail(5124);
        return false;
    }
    // Summed in 64 bits because several spans, each with a 32-bit length, can exceed 32 bits
    // together.
    uint64_t length = 0;
    for (const Span& part : parts)
        length += part.data ? part.length : 0;
    if ((level->contentIsData || level->version != 1) &&
        (length == 0 || !computeDigests(*level, parts))) {
        // computeDigests reports its own failure, so only the empty content, for which it was not
        // called, is reported here.
        if (length == 0)
            fail(5193);
        return false;
    }
    bool ok = true;
    // The call stands before "&& ok" so that the remaining signers are still judged and reported
    // after one has failed.
    for (const Signer& signer : level->signers)
        ok = verifySigner(*level, signer, nullptr, 0, 0) && ok;
    digests.clear();
    return ok;
}

// Returns the index in level.certificates, or -1. The certificate at a returned index and its
// inner part are not null, which judgeSigner relies on.
int SignatureVerifier::findCertificate(const Level& level, const Signer& signer) const {
    for (size_t i = 0; i < level.certificates.size(); ++i) {
        const Certificate* certificate = level.certificates[i];
        const TBSCertificate* tbs = certificate ? certificate->peekTbsCertificate() : nullptr;
        if (!tbs)
            continue;
        // A signer named by issuer and serial is matched by these alone. The serial texts compare
        // correctly because both sides are produced by the same call with the same argument.
        if (signer.issuer) {
            if (text(tbs->getSerialNumberText(16)) == signer.serial &&
                tbs->peekIssuer()->equals(signer.issuer))
                return int(i);
            continue;
        }
        // The extension value holds an OCTET STRING of its own, so the identifier has to be
        // unwrapped before it is compared. Lengths are compared first, which keeps memcmp within
        // both.
        Buffer value;
        if (!signer.keyId ||
            !attachValue(findExtension(tbs->peekExtensions(), subjectKeyIdOid), &value))
            continue;
        const unsigned char* keyId = nullptr;
        uint32_t keyIdLength = 0;
        if (value.readOctetStringInPlace(&keyId, &keyIdLength) == 1 &&
            keyIdLength == signer.keyIdLength && memcmp(keyId, signer.keyId, keyIdLength) == 0)
            return int(i);
    }
    return -1;
}

// Handles one signer with its report element and its counter-signatures. parent is null for a
// signer of the content; for a counter-signer it is the signature value that was countersigned,
// and depth is above 0. Returns 255 or 0.
unsigned char SignatureVerifier::verifySigner(const Level& level, const Signer& signer,
                                              const unsigned char* parent, uint32_t parentLength,
                                              int depth) {
    if (report)
        report->addElement(depth > 0 ? "countersigner" : "signer");
    if (report && depth == 0 && !tokenTime && !pdfSigningTime.empty())
        report->addTextElement("signingTime", pdfSigningTime.c_str());
    unsigned char result = 0;
    bool cadesCompliant = true;
    // Each signer starts without a proven time. While a token is being judged the member is left
    // alone, because it may already hold the time from an earlier token of the same outer signer.
    if (!tokenTime)
        signatureTime.reset();
    const int entry = findCertificate(level, signer);
    if (entry < 0) {
        if (report && signer.issuer) {
            report->addTextElement("serial", signer.serial.c_str());
            VerificationReport::addName(report, "issuer", signer.issuer);
        }
        fail(5125);
    } else {
        result = judgeSigner(level, signer, entry, parent, parentLength, &cadesCompliant);
    }
    // Runs even when the signer itself failed, so that the report shows the counter-signatures
    // too.
    const unsigned char counter = verifyCounterSignatures(level, signer, depth);
    // A signer is OK only with all its counter-signatures.
    if (result && !counter)
        fail(status == -1 ? 5200 : status);
    else if (result && report)
        report->addTextElement("status", "OK");
    if (report)
        report->goToParent();
    return result && counter ? 255 : 0;
}

// Judges the values of the counter-signature attributes and returns 255 when there are none.
// verifySigner calls this and is called from it, so a counter-signature can itself be
// countersigned.
unsigned char SignatureVerifier::verifyCounterSignatures(const Level& level, const Signer& signer,
                                                         int depth) {
    unsigned char result = 255;
    const Attributes* attributes = signer.unsignedAttributes;
    for (int i = 0; attributes && i < attributes->getCount(); ++i) {
        if (!attributes->hasTypeAt(i, counterSignatureAttr))
            continue;
        const AttributeValues* values = attributes->peekAt(i)->peekValues();
        for (int j = 0; values && j < values->getCount(); ++j) {
            // Bounds the recursion, since each counter-signature can nest another. Reaching the
            // limit gives up on the remaining values at once.
            if (depth + 1 >= maxCounterSignatureDepth) {
                fail(5120);
                return 0;
            }
            Buffer value;
            value.attach(values->peekAt(j)->peekEncoding(), values->peekAt(j)->getEncodingLength());
            SignerInfo counter;
            // A value that cannot be decoded never reaches verifySigner, so it gets its own
            // countersigner element here to hold the error. The other values are still judged.
            if (counter.decode(&value) != 1) {
                if (report)
                    report->addElement("countersigner");
                fail(5123);
                if (report)
                    report->goToParent();
                result = 0;
                continue;
            }
            // The signature value of this signer takes the place of the document. The level is
            // passed on unchanged, so the counter-signer's certificate is looked up in the same
            // envelope. The Signer points into counter, which lives until the end of this pass.
            if (!verifySigner(level, Signer::of(&counter), signer.signature, signer.signatureLength,
                              depth + 1))
                result = 0;
        }
    }
    return result;
}

namespace {

// The OCTET STRING inside an attribute value; false when it is none.
bool octetsOf(const AttributeValue* value, const unsigned char** bytes, uint32_t* n) {
    if (!value)
        return false;
    Buffer b;
    b.attach(value->peekEncoding(), value->getEncodingLength());
    // Bytes left after the string make the value invalid. The returned pointer refers to the
    // value's own encoding and is valid only as long as the attribute is.
    return b.readOctetStringInPlace(bytes, n) == 1 && b.getPosition() == b.getLength();
}

// Whether the certificate's digest under the algorithm equals the hash.
bool certificateHashMatches(CryptoDevice* device, const Certificate* certificate,
                            const char* algorithm, const unsigned char* hash, uint32_t n) {
    // Changes the digest selected on the device, so a caller has to select its own algorithm again
    // before hashing anything else.
    AlgorithmIdentifier identifier(algorithm);
    if (!hash || !device->selectDigest(&identifier))
        return false;
    const std::vector<unsigned char> der = encodingOf(certificate);
    std::unique_ptr<DigestInfo> digest(device->digest(der.data(), uint32_t(der.size())));
    return digest && digest->getDigestLength() == n && memcmp(digest->peekDigest(), hash, n) == 0;
}

// rsaEncryption names the key only; any other names the signature scheme.
bool selectSignatureKey(CryptoDevice* device, const AlgorithmIdentifier* algorithm) {
    if (!algorithm)
        return false;
    return algorithm->hasAlgorithm(rsaEncryptionOid)
               ? device->selectKeyAlgorithm(algorithm) != 0
               : device->selectSignatureAlgorithm(algorithm) != 0;
}

}  // namespace

unsigned char SignatureVerifier::checkSignedAttributes(const Signer& signer,
                                                       const Certificate* certificate,
                                                       bool counterSigner,
                                                       std::unique_ptr<DigestInfo>* digest,
                                                       bool* cadesCompliant) {
    // On entry digest holds the hash of the document, or of the countersigned signature. Once that
    // matches the messageDigest attribute, it is replaced by the hash of the attributes
    // themselves, which the signature value covers. signedAttributes must not be null, which the
    // caller checks.
    const Attributes* attributes = signer.signedAttributes;
    if (report)
        report->addElement("signedAttributes");
    int count = 0;
    int code = -1;
    const Attribute* contentType = findAttribute(attributes, contentTypeAttr, &count);
    // A signer of content must have exactly one content type attribute with one value. A
    // counter-signer must have none, because what it signs is a signature value and not typed
    // content.
    if ((!counterSigner && (count != 1 || !singleValue(contentType))) ||
        (counterSigner && count != 0))
        code = 5186;
    const Attribute* messageDigest = findAttribute(attributes, messageDigestAttr, &count);
    const unsigned char* claimed = nullptr;
    uint32_t claimedLength = 0;
    if (count != 1 || !octetsOf(singleValue(messageDigest), &claimed, &claimedLength))
        code = 5186;
    else if (report)
        report->addTextElement("messageDigest", "");
    const Attribute* signingTime = findAttribute(attributes, signingTimeAttr, &count);
    // Optional, but when present it must be single and readable. The time is only written to the
    // report: it is the signer's own claim and plays no part in the judgement.
    if (code == -1 && signingTime) {
        Buffer b;
        Time time;
        const AttributeValue* value = singleValue(signingTime);
        if (value)
            b.attach(value->peekEncoding(), value->getEncodingLength());
        if (count != 1 || !value || time.decode(&b) != 1)
            code = 5194;
        else if (report)
            report->addTextElement("signingTime", text(time.getText()).c_str());
    }
    const Attribute* essV1 = findAttribute(attributes, signingCertificateAttr, &count);
    SigningCertificate v1;
    if (code == -1 && essV1) {
        const AttributeValue* value = singleValue(essV1);
        Buffer b;
        if (value)
            b.attach(value->peekEncoding(), value->getEncodingLength());
        // An attribute that names no certificate is refused, since the first entry is the one
        // compared with the signer's certificate below.
        if (count != 1 || !value || v1.decode(&b) != 1 || !v1.peekCerts() ||
            v1.peekCerts()->getCount() == 0)
            code = 5189;
        else if (report)
            report->addTextElement("signingCertificate", "");
    }
    const Attribute* essV2 = findAttribute(attributes, signingCertificateV2Attr, &count);
    SigningCertificateV2 v2;
    std::string v2Algorithm;
    if (code == -1 && essV2) {
        const AttributeValue* value = singleValue(essV2);
        Buffer b;
        if (value)
            b.attach(value->peekEncoding(), value->getEncodingLength());
        if (count != 1 || !value || v2.decode(&b) != 1 || !v2.peekCerts() ||
            v2.peekCerts()->getCount() == 0)
            code = 5212;
        else {
            // The hash algorithm may be omitted, and SHA-256 is then the default. The name chosen
            // here is used again for the comparison below.
            v2Algorithm = text(v2.peekCerts()->peekAt(0)->getHashAlgorithmOid());
            if (v2Algorithm.empty())
                v2Algorithm = sha256Oid;
            if (report)
                report->addTextElement("signingCertificateV2", v2Algorithm.c_str());
        }
    }
    // The group is closed before any error is reported, so that the message and the KO land in the
    // signer's element.
    if (report)
        report->goToParent();
    // Ties the signature to one certificate: the first entry must hold the SHA-1 hash of the
    // certificate that findCertificate chose. Otherwise another certificate with the same name or
    // key could stand in for it.
    if (code == -1 && essV1) {
        const ESSCertID* id = v1.peekCerts()->peekAt(0);
        if (!certificateHashMatches(device, certificate, sha1Oid, id->peekCertHash(),
                                    id->getCertHashLength()))
            code = 5191;
    }
    if (code == -1 && essV2) {
        const ESSCertIDv2* id = v2.peekCerts()->peekAt(0);
        if (!certificateHashMatches(device, certificate, v2Algorithm.c_str(), id->peekCertHash(),
                                    id->getCertHashLength()))
            code = 5213;
        // Another hash still verifies, but the signature no longer counts as compliant, and
        // envelopeRule then applies to it.
        if (v2Algorithm != sha256Oid)
            *cadesCompliant = false;
    }
    if (!essV2)
        *cadesCompliant = false;
    if (code != -1) {
        fail(code);
        return 0;
    }
    // The lengths must agree before memcmp runs, which keeps the comparison within both buffers.
    if (!*digest || (*digest)->getDigestLength() != claimedLength ||
        memcmp((*digest)->peekDigest(), claimed, claimedLength) != 0) {
        fail(5186);
        return 0;
    }
    // What the signature covers: the DER of the attributes as a SET.
    Buffer encoded;
    attributes->encode(&encoded);
    // The certificate hash checks may have selected another algorithm on the device, so the
    // signer's own is selected again.
    if (!device->selectDigest(signer.digestAlgorithm)) {
        fail(5154);
        return 0;
    }
    digest->reset(device->digest(encoded.getData(), encoded.getLength()));
    if (!*digest) {
        fail(5154);
        return 0;
    }
    return 255;
}

// The rules of 30 June 2011: a certificate issued after that day fails; otherwise a time proven
// by a time-stamp decides, else (weak mode only) a verification date before that day.
int SignatureVerifier::timeRule(const Certificate* certificate, int code) const {
    // Returns the code given when the rule is broken, else 0. Mode 0 turns the rule off, and mode
    // 2 ignores the configured verification date. For a certificate of 2009, a time-stamp at
    // 1309471199 gives 0 and one at 1309471200 gives the code. Without a time-stamp, mode 1 passes
    // only if a verification date was set and is not past that day.
    if (sha1July2011Mode == 0)
        return 0;
    std::unique_ptr<Time> notBefore(
        certificate->peekTbsCertificate()->peekValidity()->getNotBefore());
    if (isAfterJuly2011(notBefore.get()))
        return code;
    if (signatureTime)
        return isAfterJuly2011(signatureTime.get()) ? code : 0;
    if (sha1July2011Mode == 2 || !verificationDate)
        return code;
    return isAfterJuly2011(verificationDate.get()) ? code : 0;
}

int SignatureVerifier::sha1Rule(const Certificate* certificate) const {
    const int code = timeRule(certificate, 5224);
    std::unique_ptr<Time> notBefore(
        certificate->peekTbsCertificate()->peekValidity()->getNotBefore());
    // Only the code differs: 5223 says that the certificate was itself issued after the day, 5224
    // that the time of signing is the obstacle.
    return code != 0 && isAfterJuly2011(notBefore.get()) ? 5223 : code;
}

int SignatureVerifier::envelopeRule(const Certificate* certificate) const {
    // PKCS#7 signatures inside a PDF are exempt from the rule for signatures that are not
    // compliant.
    return pdfPkcs7Signature ? 0 : timeRule(certificate, 5228);
}

unsigned char SignatureVerifier::checkCertificateRemote(const Certificate* certificate,
                                                        CertificateFinding* finding) {
    VerificationServerClient& client = *server;
    // The settings are sent on each call, because the choice of CRL check depends on whether a
    // time-stamp or an ordinary signer is being judged. The report is attached only for the
    // duration of the call.
    client.setReport(report);
    client.setCheckCrl(tokenTime ? crlCheckTimeStamps : crlCheckSigners);
    client.setCheckCaCrl(caCrlCheck);
    client.setCheckOcsp(ocspCheck);
    client.setCheckValidity(validityCheck);
    client.setExpiredCrlIsError(expiredCrlIsError);
    const std::vector<unsigned char> der = encodingOf(certificate);
    std::unique_ptr<char[]> base64(base64Encode(der.data(), uint32_t(der.size())));
    const unsigned char ok = base64 && client.checkCertificate(base64.get(), tokenTime ? 255 : 0);
    client.setReport(nullptr);
    if (!ok) {
        // The client wrote the server's verdict into the report.
        if (status == -1)
            status = client.getStatusCode() == -1 ? 5174 : client.getStatusCode();
        return 0;
    }
    // The client's 0 is translated to -1, the value that stands for nothing found. The CA dates
    // stay null in this mode, so the CA checks in judgeSigner do not apply.
    finding->code = client.getStatusCode() == 0 ? -1 : client.getStatusCode();
    finding->revoked.reset(client.getRevocationDate());
    finding->expiredCertsOnCrl.reset(client.getExpiredCertsOnCrlDate());
    return 255;
}

// Returns 0 only for certificates refused outright. Revocation and expiry that may still be
// acceptable at the verification time are handed back in finding, for judgeSigner to compare with
// the dates.
unsigned char SignatureVerifier::checkCertificateStatus(const Certificate* certificate,
                                                        CertificateFinding* finding) {
    if (remoteMode)
        return checkCertificateRemote(certificate, finding);
    validator.setCrlCheck(tokenTime ? crlCheckTimeStamps : crlCheckSigners);
    validator.setCaCrlCheck(caCrlCheck);
    validator.setValidityCheck(validityCheck);
    validator.setOcspCheck(ocspCheck);
    const bool ok =
        tokenTime
            ? validator.checkCertificate(certificate, CertificateValidator::timeStampMask,
                                         timeStampingOid)
            : validator.checkCertificate(certificate, CertificateValidator::signerMask, nullptr);
    if (!ok) {
        fail(ownCode(validator.getStatus()));
        return 0;
    }
    // Takes over the date and frees it even when no report is attached, so a getter's result can
    // be passed in directly.
    auto writeDate = [&](const char* name, Time* owned) {
        std::unique_ptr<Time> date(owned);
        if (date && report)
            report->addTextElement(name, text(date->getText()).c_str());
    };
    const bool byOcsp = validator.getRevocationSource() == 2;
    writeDate(byOcsp ? "ocspThisUpdate" : "crlThisUpdate", validator.getThisUpdate());
    std::unique_ptr<Time> nextUpdate(validator.getNextUpdate());
    std::unique_ptr<Time> current(Time::nowUtc());
    // Compared with the present time, not with the configured verification date. The date is
    // written to the report either way; it fails the signer only when expiredCrlIsError is set.
    if (nextUpdate && current->isAfter(nextUpdate.get())) {
        writeDate(byOcsp ? "ocspExpired" : "crlExpired", nextUpdate->clone());
        if (expiredCrlIsError) {
            validator.setStatusIfUnset(5156);
            failText(5156, engineMessage(5227));
            return 0;
        }
    }
    if (validator.getStatus() == 5161)
        writeDate(byOcsp ? "ocspHoldDate" : "crlHoldDate", validator.getRevocationDate());
    else
        writeDate(byOcsp ? "ocspRevocationDate" : "crlRevocationDate",
                  validator.getRevocationDate());
    writeDate(byOcsp ? "ocspInvalidSince" : "crlInvalidSince", validator.getInvalidityDate());
    writeDate("caCertRevoked", validator.getCaRevocationDate());
    writeDate("expiredCertsOnCRL", validator.getExpiredCertsOnCrl());
    // The dates are asked for a second time because writeDate has already consumed the first ones.
    finding->code = validator.getStatus();
    finding->revoked.reset(validator.getRevocationDate());
    finding->expiredCertsOnCrl.reset(validator.getExpiredCertsOnCrl());
    finding->caRevoked.reset(validator.getCaRevocationDate());
    finding->caNotAfter.reset(validator.getCaNotAfter());
    finding->caNotBefore.reset(validator.getCaNotBefore());
    return 255;
}

// While a token is judged, four certificate codes are replaced by their time-stamp counterparts,
// so the message tells that the time-stamp's certificate is at fault. For example, an expired
// certificate gives 5127 for a signer and 5147 for a token.
int SignatureVerifier::ownCode(int code) const {
    if (!tokenTime)
        return code;
    switch (code) {
    case 5127:
        return 5147;
    case 5128:
        return 5157;
    case 5161:
        return 5159;
    case 5188:
        return 5209;
    default:
        return code;
    }
}

// Extra rules for time-stamp signers; tokenTime must be set. With SHA-1, both the issue of the
// certificate and the time in the token must lie within the August 2010 limit. If the check is on,
// one of the two signing certificate attributes must be present.
bool SignatureVerifier::tokenRulesPass(const Signer& signer, const Time* notBefore) {
    const bool sha1 = oidText(signer.digestAlgorithm) == sha1Oid;
    if (sha1 && sha1August2010Check &&
        (notBefore->getSeconds() > august2010 || tokenTime->getSeconds() > august2010)) {
        fail(5225);
        return false;
    }
    if (signingCertificateCheck) {
        int v1 = 0;
        int v2 = 0;
        findAttribute(signer.signedAttributes, signingCertificateAttr, &v1);
        findAttribute(signer.signedAttributes, signingCertificateV2Attr, &v2);
        if (v1 == 0 && v2 == 0) {
            fail(5190);
            return false;
        }
    }
    return true;
}

// The whole judgement of one signer against the certificate at entry: digest, attributes,
// time-stamps, date rules, certificate status, signature value, then the dates at the verification
// time. The first failure ends it, and it has then been recorded in status. Returns 255 or 0.
unsigned char SignatureVerifier::judgeSigner(const Level& level, const Signer& signer, int entry,
                                             const unsigned char* parent, uint32_t parentLength,
                                             bool* cadesCompliant) {
    const Certificate* certificate = level.certificates[size_t(entry)];
    const TBSCertificate* tbs = certificate->peekTbsCertificate();
    std::unique_ptr<Time> notBefore(tbs->peekValidity()->getNotBefore());
    std::unique_ptr<Time> notAfter(tbs->peekValidity()->getNotAfter());
    if (!xmlSignature)
        reportCertificate(certificate);
    logEvent(6, 4617, "Seriale: %s", text(tbs->getSerialNumberText(16)).c_str());
    if (!certificate->hasCanonicalKeyEncoding())
        logEvent(4, 5222, "%s", engineMessage(5222));
    const std::string digestOid = oidText(signer.digestAlgorithm);
    std::unique_ptr<DigestInfo> digest;
    // A counter-signer signs another signature's value, which is hashed here. A content signer
    // takes the hash that computeDigests prepared, as a copy, because checkSignedAttributes
    // replaces it.
    if (parent) {
        if (device->selectDigest(signer.digestAlgorithm))
            digest.reset(device->digest(parent, parentLength));
        if (!digest) {
            fail(5154);
            return 0;
        }
    } else {
        int code = -1;
        const DigestInfo* found = findDigest(signer.digestAlgorithm, &code);
        if (!found) {
            fail(code);
            return 0;
        }
        digest.reset(found->clone());
    }
    if (signer.signedAttributes) {
        if (!checkSignedAttributes(signer, certificate, parent != nullptr, &digest, cadesCompliant))
            return 0;
    } else if (!xmlSignature) {
        *cadesCompliant = false;
    }
    if (digestOid != sha256Oid && !xmlSignature)
        *cadesCompliant = false;
    // Must run before the date rules: the time-stamps set signatureTime, which the rules and the
    // verification time below depend on. Tokens and counter-signers are not examined for
    // time-stamps of their own.
    if (!tokenTime && !parent && !verifySignatureTimeStamps(signer)) {
        fail(5167);
        return 0;
    }
    if (report) {
        if (!tokenTime)
            report->addAttribute("cadesCompliant", *cadesCompliant ? "true" : "false");
        report->addTextElement("digestAlgorithm", digestOid.c_str());
    }
    // SHA-1 in a token is left to tokenRulesPass, which has its own limit. The envelope rule is
    // consulted only when the SHA-1 rule did not already object.
    int rule = digestOid == sha1Oid && !tokenTime ? sha1Rule(certificate) : 0;
    if (rule == 0 && !*cadesCompliant && !parent && !tokenTime)
        rule = envelopeRule(certificate);
    // The moment the certificate is judged at, by preference: the token's own time, the time
    // proven by a signature time-stamp, the configured verification date, the present.
    std::unique_ptr<Time> when(tokenTime       ? tokenTime->clone()
                               : signatureTime ? signatureTime->clone()
                                               : verificationTime().release());
    if (rule != 0) {
        if (report && sha1July2011Mode == 1)
            report->addTextElement("verificationTime", text(when->getText()).c_str());
        fail(rule);
        return 0;
    }
    if (tokenTime && !tokenRulesPass(signer, notBefore.get()))
        return 0;
    CertificateFinding found;
    if (!checkCertificateStatus(certificate, &found))
        return 0;
    const int finding = found.code;
    // The signature value over the digest, with the signer's key.
    BitString signature(signer.signature, signer.signatureLength);
    if (!signer.signature || !selectSignatureKey(device, signer.signatureAlgorithm) ||
        !device->verifyWithPublicKeyInfo(&signature, digest.get(),
                                         tbs->peekSubjectPublicKeyInfo())) {
        fail(5200);
        return 0;
    }
    if (report && !tokenTime && !signatureTime)
        report->addTextElement("verificationTime", text(when->getText()).c_str());
    // The judgement at the verification time.
    if (notBefore->isAfter(when.get())) {
        fail(5158);
        return 0;
    }
    if (validityCheck && notAfter->isBefore(when.get())) {
        fail(ownCode(5127));
        return 0;
    }
    // A CA revoked after the verification time does no harm; revoked at that very moment or
    // earlier, it fails the signer.
    if (found.caRevoked && found.caRevoked->isNotAfter(when.get())) {
        fail(5134);
        return 0;
    }
    if (validityCheck && ((found.caNotAfter && found.caNotAfter->isBefore(when.get())) ||
                          (found.caNotBefore && found.caNotBefore->isAfter(when.get())))) {
        fail(5133);
        return 0;
    }
    // A revocation or hold counts only from its date. With a verification time of 10 May, a
    // revocation on 12 May passes and one on 10 May at the same second fails. If no date is known,
    // the signer fails.
    if (finding == 5128 || finding == 5161) {
        if (!found.revoked || found.revoked->isNotAfter(when.get())) {
            fail(ownCode(finding));
            return 0;
        }
    } else if (finding == 5127) {
        // Expired since: its status at the time is known only while CRLs still list it.
        const time_t kept =
            found.expiredCertsOnCrl ? found.expiredCertsOnCrl->getSeconds() : statusKeptSince;
        if (notAfter->getSeconds() < kept) {
            fail(ownCode(5188));
            return 0;
        }
        if (report)
            report->addTextElement("certExpired", text(notAfter->getText()).c_str());
    }
    logEvent(6, 4621, "%s", engineInfo(4621).text);
    // Counter-signers and time-stamp signers are left out, so signedBy answers only for those who
    // signed the content.
    if (!tokenTime && !parent)
        signedByCertificates.push_back(encodingOf(certificate));
    // A finding that did not fail the signer (revoked or expired after its time) stays readable.
    if (status == -1)
        status = finding;
    return 255;
}

void SignatureVerifier::reportCertificate(const Certificate* certificate) {
    if (!report)
        return;
    const TBSCertificate* tbs = certificate->peekTbsCertificate();
    std::unique_ptr<Time> notBefore(tbs->peekValidity()->getNotBefore());
    std::unique_ptr<Time> notAfter(tbs->peekValidity()->getNotAfter());
    report->addTextElement("serial", text(tbs->getSerialNumberText(16)).c_str());
    VerificationReport::addName(report, "subject", tbs->peekSubject());
    VerificationReport::addName(report, "issuer", tbs->peekIssuer());
    VerificationReport::addCertificateExtensions(report, certificate);
    report->addTextElement("certNotBefore", text(notBefore->getText()).c_str());
    report->addTextElement("certNotAfter", text(notAfter->getText()).c_str());
    VerificationReport::addCertificate(report, certificate);
}

// Sends a signature that has no PKCS#7 or CMS envelope through judgeSigner, using a level with one
// certificate and a signer without attributes. The given digest is placed in digests, where
// findDigest looks for it. signatureTime is not cleared on this path, so a time proven before the
// call decides the date rules.
unsigned char SignatureVerifier::judgeRawSigner(const Certificate* certificate,
                                                const char* digestOid, const char* signatureOid,
                                                const DigestInfo* digest,
                                                const std::vector<unsigned char>& signature,
                                                bool cadesCompliant) {
    AlgorithmIdentifier digestAlgorithm(digestOid);
    AlgorithmIdentifier signatureAlgorithm(signatureOid);
    Level level;
    level.certificates.push_back(certificate);
    Signer signer;
    signer.digestAlgorithm = &digestAlgorithm;
    signer.signatureAlgorithm = &signatureAlgorithm;
    signer.signature = signature.data();
    signer.signatureLength = uint32_t(signature.size());
    digests.clear();
    digests.push_back({digestOid, std::unique_ptr<DigestInfo>(digest->clone())});
    // Keeps judgeSigner from reporting the certificate and from lowering the compliance flag for
    // missing attributes or another hash: the caller has settled that flag. It must be off again
    // before an enveloped signer is judged.
    xmlSignature = true;
    const unsigned char result = judgeSigner(level, signer, 0, nullptr, 0, &cadesCompliant);
    xmlSignature = false;
    digests.clear();
    return result;
}

// Without time-stamps this passes and signatureTime stays unset. If there are several, all must
// hold: a single failure discards the time that the others proved. An attribute without values
// counts as a failure.
unsigned char SignatureVerifier::verifySignatureTimeStamps(const Signer& signer) {
    unsigned char result = 255;
    const Attributes* attributes = signer.unsignedAttributes;
    for (int i = 0; attributes && i < attributes->getCount(); ++i) {
        if (!attributes->hasTypeAt(i, signatureTimeStampAttr))
            continue;
        const AttributeValues* values = attributes->peekAt(i)->peekValues();
        if (!values || values->getCount() == 0)
            result = 0;
        for (int j = 0; values && j < values->getCount(); ++j) {
            if (report)
                report->addElement("signatureTimeStamp");
            if (!verifyTimeStampToken(signer.signature, signer.signatureLength,
                                      values->peekAt(j)->peekEncoding(),
                                      values->peekAt(j)->getEncodingLength()))
                result = 0;
            if (report)
                report->goToParent();
        }
    }
    if (!result)
        signatureTime.reset();
    return result;
}

// Verifies one token over the given bytes. On success signatureTime is set to the token's time, or
// kept if an earlier one is there. The parameters allow both uses: a signature value for a
// signature time-stamp, and a whole document for a time-stamp file.
unsigned char SignatureVerifier::verifyTimeStampToken(const unsigned char* coveredBytes,
                                                      uint32_t coveredLength,
                                                      const unsigned char* token, uint32_t length,
                                                      bool periodCheck) {
    Buffer b;
    b.attach(token, length);
    Level level;
    level.owner = std::make_unique<ContentInfo>();
    // A token is a CMS structure of version 3, so the PKCS#7 form and version 4 are refused here.
    if (level.owner->decode(&b) != 1 || !readLevel(level.owner.get(), &level) ||
        level.version != 3 || !level.owner->peekContent()) {
        fail(5169);
        return 0;
    }
    const auto* signedData = dynamic_cast<const CMSSignedData*>(level.owner->peekContent());
    if (!signedData || !signedData->peekEncapContentInfo() ||
        !signedData->peekEncapContentInfo()->hasEContentType(tstInfoOid)) {
        fail(5169);
        return 0;
    }
    // A token has exactly one signer, which lets the code below judge signers[0] alone.
    if (level.signers.size() != 1) {
        fail(5168);
        return 0;
    }
    TSTInfo info;
    Buffer content;
    content.attach(level.content, level.contentLength);
    if (!level.content || info.decode(&content) != 1 || !info.peekMessageImprint() ||
        !info.peekGenTime()) {
        fail(5201);
        return 0;
    }
    // The token must cover the given bytes (a signature value, a document).
    const MessageImprint* imprint = info.peekMessageImprint();
    // The hash is recomputed with the algorithm that the token names. Comparing lengths first
    // keeps memcmp within both values.
    std::unique_ptr<DigestInfo> covered;
    if (device->selectDigest(imprint->peekHashAlgorithm()))
        covered.reset(device->digest(coveredBytes, coveredLength));
    if (!covered || covered->getDigestLength() != imprint->getHashedMessageLength() ||
        memcmp(covered->peekDigest(), imprint->peekHashedMessage(),
               imprint->getHashedMessageLength()) != 0) {
        fail(5167);
        return 0;
    }
    // The token's own signer info, judged at genTime, with the signer's document digests kept.
    std::unique_ptr<Time> genTime(info.getGenTime());
    std::vector<DocumentDigest> saved;
    saved.swap(digests);
    // A non-null tokenTime switches the shared signer code to the time-stamp rules, codes and key
    // usage, and makes genTime the verification time. It is reset before the result is examined,
    // so a failure cannot leave the mode on for the outer signer.
    tokenTime = genTime.get();
    bool ok = computeDigests(level, {{level.content, level.contentLength}}) &&
              level.signers[0].signedAttributes &&
              verifySigner(level, level.signers[0], nullptr, 0, 0);
    tokenTime = nullptr;
    // Puts the outer signer's hashes back; the ones swapped out belong to the token's content.
    digests.swap(saved);
    if (!ok) {
        fail(5167);
        return 0;
    }
    if (report)
        report->addTextElement("genTime", text(genTime->getText()).c_str());
    const int period = periodCheck ? tokenPeriodRule(genTime.get()) : 0;
    if (period != 0) {
        fail(period);
        return 0;
    }
    // With several tokens the earliest time wins, as it shows how early the signature already
    // existed: 10:00 followed by 09:00 leaves 09:00. genTime is moved from here and must not be
    // used afterwards.
    if (!signatureTime || genTime->isBefore(signatureTime.get()))
        signatureTime = std::move(genTime);
    return 255;
}

// Returns 0 while the token is within its legal period, 5211 if it has none and 5210 if the period
// is over. The end is the same calendar day and time 5 or 20 years later.
int SignatureVerifier::tokenPeriodRule(const Time* genTime) {
    const time_t at = genTime->getSeconds();
    if (at <= noPeriodUntil)
        return 5211;
    const std::unique_ptr<Time> when = verificationTime();
    if (report)
        report->addTextElement("verificationTime", text(when->getText()).c_str());
    struct tm end {};
    gmtime_r(&at, &end);
    // Adds calendar years instead of seconds, so leap days need no care. A token of 1 June 2004
    // lasts until 1 June 2009, and one of 1 March 2005 until 1 March 2025.
    end.tm_year += at < twentyYearsFrom ? 5 : 20;
    return timegm(&end) < when->getSeconds() ? 5210 : 0;
}

// Handles a response or a bare token given as a file, together with the document it covers. Both
// forms are reduced to the bytes of the token, then verified with the legal period checked.
int SignatureVerifier::verifyTimeStampFile(const char* path, const char* detached, int type) {
    status = -1;
    if (report) {
        report->addElement("timeStamp");
        report->addAttribute("filename", path);
    }
    Buffer separate;
    const bool haveDocument = detached && *detached && separate.loadFile(detached) == 255;
    if (report && haveDocument)
        report->addAttribute("detachedDocument", detached);
    int result = 0;
    std::vector<unsigned char> token;
    if (!loadInput(path)) {
        fail(5122);
    } else if (type == timeStampResponse) {
        TimeStampResp response;
        // Only status 0 is accepted, and the response must actually contain a token.
        if (response.decode(input.get()) != 1 || !response.peekTimeStampToken() ||
            !response.peekStatus() || response.peekStatus()->getStatus() != 0) {
            fail(5167);
        } else {
            Buffer encoded;
            response.peekTimeStampToken()->encode(&encoded);
            token.assign(encoded.getData(), encoded.getData() + encoded.getLength());
        }
    } else {
        token.assign(input->getData(), input->getData() + input->getLength());
    }
    if (!token.empty()) {
        // There was a token to examine, so 1 is returned even if the document is missing or the
        // token fails. A detached document that cannot be read counts as missing and gives 5193.
        result = 1;
        if (!haveDocument)
            fail(5193);
        else if (verifyTimeStampToken(separate.getData(), separate.getLength(), token.data(),
                                      uint32_t(token.size()), true) &&
                 report)
            report->addTextElement("status", "OK");
    }
    // verifyTimeStampToken leaves the proven time in this member; it must not serve as the signing
    // time of whatever is verified next.
    signatureTime.reset();
    if (report)
        report->goToParent();
    input.reset();
    return result;
}
