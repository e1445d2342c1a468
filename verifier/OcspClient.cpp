/*
 * Runs one OCSP exchange per checkCertificate call and turns the answer into a status, a return
 * value and a set of dates. Control passes in a fixed order: makeCertId hashes the issuer's name
 * and key, post sends the request and decodes the reply, verifyResponse settles who signed it, and
 * readAnswer, checkDates and readStatus then interpret its content. A refusal at any step goes
 * through fail, which sets 5214 and returns 0. A semaphore, when given, is taken just around the
 * digest, decoding and signature calls, not during the HTTP exchange.
 */
#include "OcspClient.h"

#include "AlgorithmIdentifier.h"
#include "BasicOCSPResponse.h"
#include "BigInteger.h"
#include "CertID.h"
#include "CertStatus.h"
#include "Certificate.h"
#include "Certificates.h"
#include "CrlID.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "Extensions.h"
#include "HttpClient.h"
#include "Logger.h"
#include "Name.h"
#include "OCSPRequest.h"
#include "OCSPResponse.h"
#include "Request.h"
#include "RequestList.h"
#include "ResponseBytes.h"
#include "ResponseData.h"
#include "RevokedInfo.h"
#include "SecureBuffer.h"
#include "Semaphore.h"
#include "SingleResponse.h"
#include "SingleResponseList.h"
#include "SubjectPublicKeyInfo.h"
#include "SystemRandomGenerator.h"
#include "TBSCertificate.h"
#include "TBSRequest.h"
#include "Time.h"
#include "Validity.h"
#include "engineMessages.h"
#include "extensionValues.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* sha1Oid = "1.3.14.3.2.26";
constexpr const char* basicResponseOid = "1.3.6.1.5.5.7.48.1.1";
constexpr const char* crlReferenceOid = "1.3.6.1.5.5.7.48.1.3";
constexpr const char* invalidityDateOid = "2.5.29.24";
constexpr const char* extendedKeyUsageOid = "2.5.29.37";
// Content octets of the object identifier without tag and length, because allowsOcspSigning has
// already consumed the header when it compares them.
constexpr unsigned char ocspSigningOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
constexpr unsigned char keyCertSignBit = 0x04;

// Shared by all clients in the process and changed through static methods; being atomic, a limit
// can be changed by one thread while another is in the middle of a check.
std::atomic<long> timeoutSeconds{15};
std::atomic<long> leewaySeconds{300};
std::atomic<long> maxAgeSeconds{3600};

// Gives the value as a string so that content and length are compared together; a null value
// pointer becomes an empty string. The extension itself must not be null.
std::string valueOf(const Extension* extension) {
    const auto* bytes = reinterpret_cast<const char*>(extension->peekExtnValue());
    return bytes ? std::string(bytes, extension->getExtnValueLength()) : std::string();
}

// Walks the purposes listed in the extended key usage extension. A missing extension, a malformed
// header or an element longer than the rest of the list gives false, so a responder is accepted
// only on an explicit match.
bool allowsOcspSigning(const Certificate* certificate) {
    Buffer value;
    if (!attachValue(
            findExtension(certificate->peekTbsCertificate()->peekExtensions(), extendedKeyUsageOid),
            &value))
        return false;
    uint32_t n = 0;
    if (value.readSequenceHeader(&n) != 1)
        return false;
    // The position now stands at the first element, so adding the content length gives the end of
    // the list: position 2 and n = 10 give end = 12.
    const uint32_t end = value.getPosition() + n;
    while (value.getPosition() < end) {
        unsigned char tag = 0;
        uint32_t length = 0;
        if (value.readHeader(&tag, &length) != 1 || length > end - value.getPosition())
            return false;
        const unsigned char* content = value.getData() + value.getPosition();
        if (tag == 0x06 && length == sizeof ocspSigningOid &&
            std::memcmp(content, ocspSigningOid, length) == 0)
            return true;
        value.setPosition(value.getPosition() + length);
    }
    return false;
}

// A certificate without a validity, or with one of its two bounds missing, counts as not valid.
bool validNow(const Certificate* certificate) {
    const Validity* validity = certificate->peekTbsCertificate()->peekValidity();
    std::unique_ptr<Time> now(Time::nowUtc());
    return validity && validity->peekNotBefore() && validity->peekNotAfter() &&
           validity->peekNotBefore()->isNotAfter(now.get()) &&
           validity->peekNotAfter()->isNotBefore(now.get());
}

// The content of the key's BIT STRING without its unused-bits octet.
std::string publicKeyBits(const SubjectPublicKeyInfo* key) {
    // Encodes the key and reads it back: the outer sequence is entered, the algorithm element is
    // stepped over by its length, and the BIT STRING after it is returned. An empty result means
    // the encoding could not be read, and makeCertId refuses it.
    Buffer der;
    key->encode(&der);
    der.setPosition(0);
    uint32_t n = 0;
    unsigned char tag = 0;
    uint32_t length = 0;
    if (der.readSequenceHeader(&n) != 1 || der.readHeader(&tag, &length) != 1)
        return {};
    der.setPosition(der.getPosition() + length);
    unsigned char* bits = nullptr;
    unsigned char unused = 0;
    if (der.readBitString(&bits, &n, &unused) != 1)
        return {};
    // The array from readBitString belongs to the caller; it is owned from here on so that it is
    // freed even if building the string throws.
    std::unique_ptr<unsigned char[]> owned(bits);
    return std::string(reinterpret_cast<const char*>(bits), n);
}

// Here a is the CertID that was sent and b the one received. Only b's algorithm needs a test,
// since makeCertId uses SHA-1 in every case. The lengths are compared before memcmp so that
// neither hash is read past its end.
bool sameCertId(const CertID& a, const CertID& b) {
    const AlgorithmIdentifier* algorithm = b.peekHashAlgorithm();
    return algorithm && algorithm->hasAlgorithm(sha1Oid) &&
           a.getIssuerNameHashLength() == b.getIssuerNameHashLength() &&
           a.getIssuerKeyHashLength() == b.getIssuerKeyHashLength() && b.peekIssuerNameHash() &&
           b.peekIssuerKeyHash() &&
           std::memcmp(a.peekIssuerNameHash(), b.peekIssuerNameHash(),
                       a.getIssuerNameHashLength()) == 0 &&
           std::memcmp(a.peekIssuerKeyHash(), b.peekIssuerKeyHash(), a.getIssuerKeyHashLength()) ==
               0 &&
           a.getSerialNumber().compare(b.getSerialNumber()) == 0;
}

}  // namespace

OcspClient::OcspClient(CryptoDevice* device) : OcspClient(device, nullptr) {}

// A null semaphore means no locking; each use below tests the pointer first. Device and semaphore
// are kept as plain pointers and not deleted here, so both must outlive the client.
OcspClient::OcspClient(CryptoDevice* device, Semaphore* semaphore)
    : device(device),
      semaphore(semaphore),
      buffer(std::make_unique<SecureBuffer>(device, bufferSize)) {}

// Defined here, where the types held by unique_ptr are complete; the header only declares them.
OcspClient::~OcspClient() = default;

// Clears what an earlier answer left behind. checkCertificate itself resets only the status, so
// without this call a date, reason or CrlID that the new answer does not set still shows the old
// value.
void OcspClient::reset() {
    status = -1;
    revocationReason = 0;
    thisUpdate.reset();
    nextUpdate.reset();
    producedAt.reset();
    revocationTime.reset();
    invalidityDate.reset();
    crlId.reset();
}

void OcspClient::setLogLevel(unsigned char level) {
    if (!logger)
        logger = std::make_unique<Logger>();
    logger->setLevel(level);
}

void OcspClient::dropLogger() {
    logger.reset();
}

void OcspClient::setTimeout(long seconds) {
    timeoutSeconds = seconds;
}

void OcspClient::setLeeway(long seconds) {
    leewaySeconds = seconds;
}

void OcspClient::setMaxAge(long seconds) {
    maxAgeSeconds = seconds;
}

void OcspClient::logEvent(int level, int code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logEngineLine(logger.get(), level, code, format, arguments);
    va_end(arguments);
}

// Common exit of a refused check; it returns 0 so that callers can return its result directly. The
// text is formatted first, cut at 1023 characters, and then passed on as an argument of "%s", so a
// percent sign inside it is not taken for a format.
unsigned char OcspClient::fail(int code, const char* format, ...) {
    status = 5214;
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    logEvent(7, code, "%s", line);
    logEvent(3, 5214, "%s", engineMessage(5214));
    return 0;
}

bool OcspClient::digest(const unsigned char* bytes, uint32_t n, std::string* out) {
    SecureBuffer work(device, n + 1);
    AlgorithmIdentifier sha1(sha1Oid);
    if (semaphore)
        semaphore->wait();
    std::unique_ptr<DigestInfo> info;
    if (work.selectDigest(&sha1)) {
        work.assign(bytes, n);
        info.reset(work.digest());
    }
    if (semaphore)
        semaphore->post();
    // Tested only after the semaphore has been released, so a failed digest cannot leave it held.
    if (!info || !info->peekDigest())
        return false;
    out->assign(reinterpret_cast<const char*>(info->peekDigest()), info->getDigestLength());
    return true;
}

// The name and key hashed here are the issuer's, while the serial is that of the certificate being
// asked about. Null comes back when the issuer lacks a subject or a key, or when a digest fails;
// checkCertificate then stops before anything is sent.
std::unique_ptr<CertID> OcspClient::makeCertId(const Certificate* issuer,
                                               const BigInteger& serial) {
    const TBSCertificate* tbs = issuer ? issuer->peekTbsCertificate() : nullptr;
    if (!tbs || !tbs->peekSubject() || !tbs->peekSubjectPublicKeyInfo())
        return nullptr;
    Buffer name;
    tbs->peekSubject()->encode(&name);
    const std::string key = publicKeyBits(tbs->peekSubjectPublicKeyInfo());
    std::string nameHash, keyHash;
    if (key.empty() || !digest(name.getData(), name.getLength(), &nameHash) ||
        !digest(reinterpret_cast<const unsigned char*>(key.data()), uint32_t(key.size()), &keyHash))
        return nullptr;
    auto id = std::make_unique<CertID>();
    id->setHashAlgorithmByOid(sha1Oid);
    id->setIssuerNameHash(reinterpret_cast<const unsigned char*>(nameHash.data()),
                          uint32_t(nameHash.size()));
    id->setIssuerKeyHash(reinterpret_cast<const unsigned char*>(keyHash.data()),
                         uint32_t(keyHash.size()));
    id->setSerialNumber(serial);
    return id;
}

// Posts the request and decodes the basic response; null with *failed set when the answer is
// refused (the failure logged).
std::unique_ptr<BasicOCSPResponse> OcspClient::post(const char* url, const CertID& id,
                                                    const std::string& nonce,
                                                    unsigned char* failed) {
    Request request;
    request.setReqCert(&id);
    RequestList list;
    list.addCopy(&request);
    // The extension value is itself an encoded octet string, so the nonce is wrapped first: 32
    // random bytes become 34 with tag and length. readAnswer builds the same form for its
    // comparison.
    Buffer nonceValue;
    nonceValue.writeOctetString(reinterpret_cast<const unsigned char*>(nonce.data()),
                                uint32_t(nonce.size()));
    Extension nonceExtension;
    nonceExtension.setExtnId(nonceOid);
    nonceExtension.setExtnValue(nonceValue.getData(), nonceValue.getLength());
    Extensions extensions(&nonceExtension);
    TBSRequest body;
    body.setRequestList(&list);
    body.setRequestExtensions(&extensions);
    OCSPRequest ocspRequest;
    ocspRequest.setTbsRequest(&body);
    Buffer requestDer;
    ocspRequest.encode(&requestDer);

    logEvent(7, 4692, "%s", engineInfo(4692).text);
    logEvent(5, 4614, "OCSP uri %s", url);
    int scheme = 0;
    int result = 0;
    // An address that does not parse or has another scheme leaves 0, and HTTPS gives 11. None of
    // these is 200, so they end in the 5215 failure below with the number in the log.
    if (HttpClient::parseUrl(url, &scheme, nullptr, nullptr, nullptr, nullptr)) {
        HttpClient::setTimeout(timeoutSeconds);
        // The HTTPS client has no TLS: it never connects.
        result = scheme == HttpClient::schemeHttp
                     ? HttpClient::post(url, "application/ocsp-request", requestDer.getData(),
                                        requestDer.getLength(), buffer.get())
                 : scheme == HttpClient::schemeHttps ? 11
                                                     : 0;
    }
    *failed = 1;
    // From here failed stays 1 through each refusal and is cleared just before the decoded
    // response is returned.
    if (result != 200) {
        fail(5215, "Servizio OCSP: errore HTTP [%d]", result);
        return nullptr;
    }
    // Decoding starts at the current position, hence the rewind, and must use up the whole reply:
    // trailing bytes are refused like a malformed answer.
    OCSPResponse response;
    buffer->setPosition(0);
    if (response.decode(buffer.get()) != 1 || buffer->getPosition() != buffer->getLength()) {
        fail(5216, "%s", engineMessage(5216));
        return nullptr;
    }
    // Only a successful answer goes on; one without its bytes, or of another type, says nothing.
    if (response.getResponseStatus() != 0) {
        fail(5217, "Servizio OCSP: errore OCSP [%d]", int(response.getResponseStatus()));
        return nullptr;
    }
    const ResponseBytes* bytes = response.peekResponseBytes();
    if (!bytes || !bytes->hasResponseType(basicResponseOid) || !bytes->peekResponse()) {
        fail(5216, "%s", engineMessage(5216));
        return nullptr;
    }
    // The basic response is an encoding of its own inside the outer one, so it is copied out and
    // decoded separately, again to its last byte. The copy is bound to the device, which is why
    // decoding holds the semaphore.
    SecureBuffer octets(device, bytes->getResponseLength());
    octets.assign(bytes->peekResponse(), bytes->getResponseLength());
    auto basic = std::make_unique<BasicOCSPResponse>();
    if (semaphore)
        semaphore->wait();
    const bool decoded = basic->decodeWithTbsDigest(&octets) == 1;
    if (semaphore)
        semaphore->post();
    if (!decoded || octets.getPosition() != octets.getLength() || !basic->peekTbsResponseData()) {
        fail(5216, "%s", engineMessage(5216));
        return nullptr;
    }
    *failed = 0;
    return basic;
}

// The signature is verified before any date or status in the answer is interpreted; keep that
// order. A return of 0 covers good and failed alike, so the caller must also look at
// getStatusCode.
unsigned char OcspClient::checkCertificate(const char* url, const Certificate* issuer,
                                           const BigInteger& serial) {
    status = -1;
    std::unique_ptr<CertID> id = makeCertId(issuer, serial);
    if (!id)
        return fail(5216, "%s", engineMessage(5216));
    unsigned char random[nonceLength];
    SystemRandomGenerator().fill(random, nonceLength);
    // This copy serves both the request and the later comparison in readAnswer, so the local array
    // can be wiped right away.
    const std::string nonce(reinterpret_cast<const char*>(random), nonceLength);
    OPENSSL_cleanse(random, sizeof random);
    unsigned char failed = 0;
    std::unique_ptr<BasicOCSPResponse> response = post(url ? url : "", *id, nonce, &failed);
    if (!response)
        return 0;
    if (!verifyResponse(response.get(), issuer))
        return fail(5221, "%s", engineMessage(5221));
    return readAnswer(*response, *id, nonce);
}

// Only the first single response is looked at, and it must name the CertID that was sent. The
// response data is not null here because post refuses a response without it.
unsigned char OcspClient::readAnswer(const BasicOCSPResponse& response, const CertID& id,
                                     const std::string& nonce) {
    const ResponseData* data = response.peekTbsResponseData();
    const SingleResponse* single =
        data->peekResponses() ? data->peekResponses()->peekAt(0) : nullptr;
    if (!single || !single->peekCertID() || !sameCertId(id, *single->peekCertID()) ||
        !single->peekCertStatus() || !single->peekThisUpdate())
        return fail(5216, "%s", engineMessage(5216));
    // A nonce, when echoed, must be ours: another one is an answer to someone else's question.
    const Extension* echoed = findExtension(data->peekResponseExtensions(), nonceOid);
    Buffer expected;
    expected.writeOctetString(reinterpret_cast<const unsigned char*>(nonce.data()),
                              uint32_t(nonce.size()));
    const std::string ours(reinterpret_cast<const char*>(expected.getData()), expected.getLength());
    if (echoed && valueOf(echoed) != ours)
        return fail(5216, "%s", engineMessage(5216));
    producedAt.reset(data->getProducedAt());
    thisUpdate.reset(single->getThisUpdate());
    nextUpdate.reset(single->getNextUpdate());
    if (producedAt)
        logEvent(6, 4615, "Data risposta OCSP: %s", formatGmtDate(producedAt.get()).c_str());
    logEvent(6, 4629, "Data allineamento OCSP: %s", formatGmtDate(thisUpdate.get()).c_str());
    // Whether the nonce came back matters to checkDates: without it, and without a nextUpdate, the
    // maximum age applies.
    if (!checkDates(*single, echoed != nullptr))
        return fail(5216, "%s", engineMessage(5216));
    return readStatus(*single);
}

// False for a thisUpdate beyond the leeway ahead; an out-of-date answer sets 5219 and goes on.
bool OcspClient::checkDates(const SingleResponse& single, bool nonced) {
    // With the default limits and now = 10000, a thisUpdate of 10300 passes and 10301 is refused.
    // Age works differently: a thisUpdate of 6399 without nonce and nextUpdate only sets 5219, and
    // the certificate status is still read.
    const time_t now = Time::currentSeconds();
    if (thisUpdate->getSeconds() > now + leewaySeconds)
        return false;
    if (nextUpdate && nextUpdate->getSeconds() < now) {
        status = 5219;
        logEvent(6, 5219, "%s [%s]", engineMessage(5219), formatGmtDate(nextUpdate.get()).c_str());
    }
    // Without nonce and nextUpdate nothing tells a replayed old answer from a fresh one.
    if (!nonced && !single.peekNextUpdate() && thisUpdate->getSeconds() < now - maxAgeSeconds) {
        status = 5219;
        logEvent(6, 5219, "%s", engineMessage(5219));
    }
    return true;
}

// A good answer returns 0 without touching the status, which stays -1, or 5219 when checkDates
// found the answer out of date. An unknown certificate is a failure, not a good answer.
unsigned char OcspClient::readStatus(const SingleResponse& single) {
    const CertStatus* certStatus = single.peekCertStatus();
    if (certStatus->getChoice() == CertStatus::good) {
        logEvent(7, 4693, "%s", engineInfo(4693).text);
        return 0;
    }
    if (certStatus->getChoice() == CertStatus::unknown)
        return fail(5218, "%s", engineMessage(5218));
    const RevokedInfo* info = certStatus->peekRevokedInfo();
    if (certStatus->getChoice() != CertStatus::revoked || !info)
        return fail(5216, "%s", engineMessage(5216));
    revocationTime.reset(info->getRevocationTime());
    revocationReason = info->getRevocationReason();
    const Extensions* extensions = single.peekSingleExtensions();
    Buffer dateValue;
    auto date = std::make_unique<Time>();
    // Both extensions are optional: one that is absent or does not decode leaves its field
    // untouched, and the certificate is still reported revoked.
    if (attachValue(findExtension(extensions, invalidityDateOid), &dateValue) &&
        date->decode(&dateValue) == 1)
        invalidityDate = std::move(date);
    Buffer referenceValue;
    auto id = std::make_unique<CrlID>();
    if (attachValue(findExtension(extensions, crlReferenceOid), &referenceValue) &&
        id->decode(&referenceValue) == 1)
        crlId = std::move(id);
    // Reason 6 is certificateHold, a suspension. Only the log line differs; the return value is
    // 255 either way, so callers tell the cases apart by getRevocationReason.
    if (revocationReason == 6)
        logEvent(6, 5162, "Data sospensione:");
    else if (revocationTime)
        logEvent(6, 5140, "Data revoca: %s", formatGmtDate(revocationTime.get()).c_str());
    logEvent(7, 4694, "%s", engineInfo(4694).text);
    return 255;
}

unsigned char OcspClient::verifyWith(BasicOCSPResponse* response, const Certificate* signer) {
    if (semaphore)
        semaphore->wait();
    const unsigned char verified =
        response->verifySignature(device, signer->peekTbsCertificate()->peekSubjectPublicKeyInfo());
    if (semaphore)
        semaphore->post();
    return verified;
}

// Looks at the first embedded certificate only. Without one, or when its key usage lets it sign
// certificates, the response must verify under the issuer's own key, so the key of an embedded CA
// certificate is not used. Otherwise the certificate needs a key usage, the OCSP signing purpose,
// current validity and the issuer's signature before its key may verify the response. In the
// remaining cases verified stays 0. The issuer must not be null; for checkCertificate, makeCertId
// has already seen to that.
unsigned char OcspClient::verifyResponse(BasicOCSPResponse* response, const Certificate* issuer) {
    logEvent(7, 4620, "%s", engineInfo(4620).text);
    unsigned char verified = 0;
    const Certificates* certs = response->peekCerts();
    const Certificate* responder = certs ? certs->peekAt(0) : nullptr;
    const std::optional<unsigned char> usage =
        responder ? keyUsageOf(responder) : std::optional<unsigned char>();
    if (!responder || (usage && (*usage & keyCertSignBit))) {
        verified = verifyWith(response, issuer);
    } else if (usage && allowsOcspSigning(responder) && validNow(responder)) {
        std::unique_ptr<Certificate> copy(responder->clone());
        if (semaphore)
            semaphore->wait();
        const unsigned char signedByIssuer =
            copy->verifySignature(device, issuer->peekTbsCertificate()->peekSubjectPublicKeyInfo());
        if (semaphore)
            semaphore->post();
        verified = signedByIssuer ? verifyWith(response, copy.get()) : 0;
    }
    logEvent(7, 4623, "%s", engineInfo(4623).text);
    return verified;
}

Time* OcspClient::getThisUpdate() const {
    return copyOf(thisUpdate);
}

Time* OcspClient::getNextUpdate() const {
    return copyOf(nextUpdate);
}

Time* OcspClient::getProducedAt() const {
    return copyOf(producedAt);
}

Time* OcspClient::getRevocationTime() const {
    return copyOf(revocationTime);
}

Time* OcspClient::getInvalidityDate() const {
    return copyOf(invalidityDate);
}

// Filled by readStatus alone, from a revoked answer whose CRL reference extension decodes.
CrlID* OcspClient::getCrlId() const {
    return crlId ? crlId->clone() : nullptr;
}
