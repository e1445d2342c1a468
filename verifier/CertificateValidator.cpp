/*
 * Checks a certificate against the CA certificates of a store: it finds the issuer, verifies the
 * CA path up to a self-issued certificate, then the signature, the key usage, the revocation state
 * and the validity dates. The checks return 255 or 0 and leave the reason in status, where -1
 * means nothing to report. A 255 is not the whole answer, since a revoked or expired certificate
 * also gets it, with status telling which. Revocation is asked by OCSP first and by CRLs when no
 * OCSP answer counts. The dates found stay in the object until the next check resets them.
 */
#include "CertificateValidator.h"

#include "AccessDescription.h"
#include "AuthorityInfoAccessSyntax.h"
#include "AuthorityKeyIdentifier.h"
#include "BasicConstraints.h"
#include "Buffer.h"
#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "DistributionPoint.h"
#include "ExtKeyUsageSyntax.h"
#include "Extension.h"
#include "Extensions.h"
#include "Logger.h"
#include "Name.h"
#include "OcspClient.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "Time.h"
#include "TrustStore.h"
#include "Validity.h"
#include "engineMessages.h"
#include "extensionValues.h"
#include "nameTables.h"

#include <cstring>

namespace {

constexpr const char* keyUsageOid = "2.5.29.15";
constexpr const char* basicConstraintsOid = "2.5.29.19";
constexpr const char* authorityKeyIdOid = "2.5.29.35";
constexpr const char* crlPointsOid = "2.5.29.31";
constexpr const char* extKeyUsageOid = "2.5.29.37";
constexpr const char* authorityInfoAccessOid = "1.3.6.1.5.5.7.1.1";
constexpr const char* ocspMethodOid = "1.3.6.1.5.5.7.48.1";

// Extensions this validator (or the decoders of certificates) understands; any other marked
// critical makes the certificate unusable, as RFC 5280 asks.
constexpr const char* handledExtensions[] = {
    keyUsageOid,    basicConstraintsOid, authorityKeyIdOid,   crlPointsOid,
    extKeyUsageOid, "2.5.29.14",         "2.5.29.17",         "2.5.29.18",
    "2.5.29.32",    "2.5.29.9",          "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.3",
    "2.5.29.30",    "2.5.29.36",         "2.5.29.54",         "1.3.6.1.5.5.7.48.1.5"};

// The result is borrowed from the certificate. Passing null through lets checkCaPath test for a
// missing certificate and for missing content in one step.
const TBSCertificate* tbsOf(const Certificate* certificate) {
    return certificate ? certificate->peekTbsCertificate() : nullptr;
}

// Decodes the extension of the OID into a new object; null when absent or undecodable.
template <class T>
std::unique_ptr<T> decodeExtension(const Certificate* certificate, const char* oid) {
    // The certificate must have its TBS part, which is dereferenced here. runCheck and checkCaPath
    // test for it before they get this far.
    Buffer value;
    if (!attachValue(findExtension(tbsOf(certificate)->peekExtensions(), oid), &value))
        return nullptr;
    auto decoded = std::make_unique<T>();
    return decoded->decode(&value) == 1 ? std::move(decoded) : nullptr;
}

// Unknown extensions that are not critical are ignored, and a certificate without extensions has
// nothing unhandled.
bool hasUnhandledCriticalExtension(const Certificate* certificate) {
    const Extensions* extensions = tbsOf(certificate)->peekExtensions();
    for (int i = 0; extensions && i < extensions->getCount(); ++i) {
        const Extension* extension = extensions->peekAt(i);
        if (!extension->isCritical())
            continue;
        bool handled = false;
        for (const char* oid : handledExtensions)
            handled = handled || extension->hasExtnId(oid);
        if (!handled)
            return true;
    }
    return false;
}

std::string dnText(const Name* name) {
    if (!name)
        return {};
    std::unique_ptr<char[]> text(name->toDnString(nameOidTable, nameKeyTable, nameTableRows));
    return text ? text.get() : "";
}

// Keeps the earlier of two dates in *kept.
void keepEarliest(std::unique_ptr<Time>* kept, Time* candidate) {
    // Ownership of the candidate is taken in every case, so one that is not kept is freed here. A
    // null candidate changes nothing. With 2030 kept, a candidate of 2028 replaces it and one of
    // 2032 is dropped.
    std::unique_ptr<Time> owned(candidate);
    if (owned && (!*kept || owned->isBefore(kept->get())))
        *kept = std::move(owned);
}

std::unique_ptr<Time> now() {
    return std::unique_ptr<Time>(Time::nowUtc());
}

}  // namespace

CertificateValidator::CertificateValidator(CryptoDevice* device, TrustStore* store)
    : device(device), store(store), ocsp(std::make_unique<OcspClient>(device)) {}

// The store is not owned, so it must outlive the validator: its last result is cleared here.
CertificateValidator::~CertificateValidator() {
    store->resetResult();
}

void CertificateValidator::setLogLevel(unsigned char level) {
    // The logger is made on the first call. Until then, and again after dropLoggers, logFailure
    // does nothing.
    if (!logger)
        logger = std::make_unique<Logger>();
    logger->setLevel(level);
    store->setLogLevel(level);
    ocsp->setLogLevel(level);
}

void CertificateValidator::dropLoggers() {
    logger.reset();
    store->dropLogger();
    ocsp->dropLogger();
}

void CertificateValidator::logFailure(const Certificate* certificate) {
    if (!logger || status == -1)
        return;
    const TBSCertificate* tbs = tbsOf(certificate);
    // The name goes in as an argument of "%s", so a percent sign inside it is not read as a
    // format.
    if (tbs && tbs->peekIssuer())
        logger->logEvent(5, 4675, "%s", dnText(tbs->peekIssuer()).c_str());
    logger->logEvent(3, uint32_t(status), "%s", engineMessage(status));
}

// Clears what a single revocation check records. The results of the whole path, such as
// caNotAfter, are left alone because this also runs in the middle of a check.
void CertificateValidator::clearDates() {
    for (int i = 0; i < dateSlots; ++i) {
        thisUpdate[i].reset();
        nextUpdate[i].reset();
        expiredCertsOnCrl[i].reset();
    }
    usedDates = 0;
    revocationReason = 0;
    revocationDate.reset();
    invalidityDate.reset();
}

void CertificateValidator::recordDates() {
    // Once the slots are full, the dates of further CRLs are dropped and the earlier ones stay.
    if (usedDates >= dateSlots)
        return;
    thisUpdate[usedDates].reset(store->getThisUpdate());
    nextUpdate[usedDates].reset(store->getNextUpdate());
    expiredCertsOnCrl[usedDates].reset(store->getExpiredCertsOnCrl());
    ++usedDates;
}

unsigned char CertificateValidator::verifyWith(const Certificate* certificate,
                                               const SubjectPublicKeyInfo* key) {
    // The signature check reads the certificate's own encoding; it does not change it.
    return key && const_cast<Certificate*>(certificate)->verifySignature(device, key) ? 255 : 0;
}

// The list holds issuer names, not subjects: a match exempts the certificates of that issuer from
// the revocation check. The comparison is exact, so an entry must be spelled as dnText writes it.
bool CertificateValidator::skipped(const Certificate* certificate) const {
    const std::string issuer = dnText(tbsOf(certificate)->peekIssuer());
    // Empty entries are passed over, since dnText also gives an empty text when it has no name to
    // show, and the two would match.
    for (const std::string& name : skipList)
        if (!name.empty() && issuer == name)
            return true;
    return false;
}

// There are three outcomes: 255 when the certificate is not listed and all reasons are covered, 0
// with *revoked set and status untouched, and 0 with status set when the state stays unknown. The
// caller must look at *revoked to tell the last two apart.
unsigned char CertificateValidator::checkCrls(const Certificate* certificate, int caEntry,
                                              bool* revoked) {
    *revoked = false;
    std::unique_ptr<CRLDistributionPoints> points =
        decodeExtension<CRLDistributionPoints>(certificate, crlPointsOid);
    if (!points || points->getCount() == 0) {
        // Nothing to ask: the status of the certificate is unknown.
        status = 5137;
        return 0;
    }
    std::unique_ptr<char[]> serial(tbsOf(certificate)->getSerialNumberText(16));
    // Each usable CRL adds the revocation reasons it covers as bits, and -1 has them all set.
    // Points giving -2 and 1, for example, combine to -1 and end the loop. With bits still missing
    // at the end, a clean CRL is not enough and the check fails.
    int32_t covered = 0;
    // This value also stands when every CRL asked was usable but together they did not cover all
    // reasons.
    int lastError = 5137;
    for (int i = 0; i < points->getCount() && covered != -1; ++i) {
        const DistributionPoint* point = points->peekAt(i);
        if (!point->peekDistributionPoint())
            continue;
        if (store->checkRevocation(point->peekDistributionPoint(), caEntry, serial.get())) {
            *revoked = true;
            revocationReason = store->getRevocationReason();
            revocationDate.reset(store->getRevocationDate());
            invalidityDate.reset(store->getInvalidityDate());
            recordDates();
            return 0;
        }
        // Only a CRL the store accepted may count towards the covered reasons. A failed one leaves
        // its error and the next point is tried.
        if (store->getStatus() == -1) {
            recordDates();
            covered |= point->getReasons();
        } else {
            lastError = store->getStatus();
        }
    }
    if (covered == -1)
        return 255;
    status = lastError;
    return 0;
}

unsigned char CertificateValidator::checkKeyUsage(const Certificate* certificate,
                                                  unsigned char mask, const char* requiredOid) {
    if (mask) {
        const std::optional<unsigned char> usage = keyUsageOf(certificate);
        // All bits of the mask must be present: mask 0xC0 against usage 0x80 leaves 0x80 and
        // fails. A missing key usage fails too, while a mask of 0 skips the test.
        if (!usage || (*usage & mask) != mask) {
            status = 5129;
            return 0;
        }
    }
    if (!requiredOid)
        return 255;
    std::unique_ptr<ExtKeyUsageSyntax> purposes =
        decodeExtension<ExtKeyUsageSyntax>(certificate, extKeyUsageOid);
    // The purpose must be listed by its exact OID text, so a certificate without the extension
    // fails when a purpose is required.
    for (int i = 0; purposes && i < purposes->getCount(); ++i) {
        std::unique_ptr<char[]> oid(purposes->getKeyPurposeText(i));
        if (oid && strcmp(oid.get(), requiredOid) == 0)
            return 255;
    }
    status = 5187;
    return 0;
}

std::unique_ptr<SubjectPublicKeyInfo> CertificateValidator::checkCaPath(int entry, int index,
                                                                        int depth) {
    // Depth 0 is the direct issuer of the checked certificate. The limit also ends the recursion
    // when two CA certificates name each other as issuer.
    if (depth >= maxPathDepth) {
        status = 5131;
        return nullptr;
    }
    std::unique_ptr<Certificate> ca(store->getCaCertificate(entry, index));
    const TBSCertificate* tbs = tbsOf(ca.get());
    if (!tbs || !tbs->peekSubjectPublicKeyInfo()) {
        status = 5130;
        return nullptr;
    }
    const std::optional<unsigned char> usage = keyUsageOf(ca.get());
    // One bit of caMask is enough here, unlike the mask of checkKeyUsage, which needs all of its
    // bits.
    if (!usage || !(*usage & caMask)) {
        status = 5135;
        return nullptr;
    }
    std::unique_ptr<BasicConstraints> constraints =
        decodeExtension<BasicConstraints>(ca.get(), basicConstraintsOid);
    // The depth equals the number of CA certificates below this one, which is what the path length
    // limits. A limit of 0 allows depth 0, but at depth 1 it gives 0 < 1 and fails. A negative
    // value means no limit.
    if ((constraints && (!constraints->getCA() || (constraints->getPathLenConstraint() >= 0 &&
                                                   constraints->getPathLenConstraint() < depth))) ||
        hasUnhandledCriticalExtension(ca.get())) {
        status = 5131;
        return nullptr;
    }
    int issuerEntry = entry;
    int issuerIndex = index;
    // A self-issued certificate ends the path and is verified with its own key. The issuer entry
    // and index then keep pointing at the certificate itself, which the revocation step below
    // relies on.
    if (tbs->peekSubject() && tbs->peekSubject()->equals(tbs->peekIssuer())) {
        if (!verifyWith(ca.get(), tbs->peekSubjectPublicKeyInfo())) {
            status = 5132;
            return nullptr;
        }
    } else {
        std::unique_ptr<AuthorityKeyIdentifier> aki =
            decodeExtension<AuthorityKeyIdentifier>(ca.get(), authorityKeyIdOid);
        issuerEntry = store->findCaEntry(tbs->peekIssuer());
        issuerIndex =
            issuerEntry < 0 ? -1 : store->findIssuerCertificate(ca.get(), issuerEntry, aki.get());
        if (issuerEntry < 0 || issuerIndex < 0) {
            status = 5130;
            return nullptr;
        }
        // The issuer is checked completely before its key is used, so signatures are verified from
        // the top of the path downwards. On failure status already holds the reason found further
        // up.
        std::unique_ptr<SubjectPublicKeyInfo> issuerKey =
            checkCaPath(issuerEntry, issuerIndex, depth + 1);
        if (!issuerKey)
            return nullptr;
        if (!verifyWith(ca.get(), issuerKey.get())) {
            status = 5132;
            return nullptr;
        }
    }
    // Unchanged issuer positions mark the self-issued end of the path, which has no issuer above
    // it to vouch for its state.
    if (caCrlCheck && !skipped(ca.get()) && (issuerEntry != entry || issuerIndex != index)) {
        bool revoked = false;
        const int before = status;
        if (!checkRevocation(ca.get(), issuerEntry, issuerIndex, &revoked))
            return nullptr;
        status = before;
        // A revoked CA does not end the check. The earliest such date on the path is kept for
        // getCaRevocationDate, while an unknown state fails the path.
        if (revoked)
            keepEarliest(&caRevocationDate, copyOf(revocationDate));
    }
    // Together the two dates narrow down to the period in which all CA certificates of the path
    // are valid. CAs valid 2010 to 2030 and 2015 to 2025 leave 2015 to 2025.
    keepEarliest(&caNotAfter, tbs->peekValidity()->getNotAfter());
    std::unique_ptr<Time> notBefore(tbs->peekValidity()->getNotBefore());
    if (notBefore && (!caNotBefore || notBefore->isAfter(caNotBefore.get())))
        caNotBefore = std::move(notBefore);
    // The caller needs a key of its own, because the certificate that holds the peeked one is
    // freed on return.
    return std::unique_ptr<SubjectPublicKeyInfo>(tbs->getSubjectPublicKeyInfo());
}

// 255 means that the state is known, whether revoked or not, so callers must read *revoked as
// well. 0 means that it could not be found out, with the reason in status.
unsigned char CertificateValidator::checkRevocation(const Certificate* certificate, int entry,
                                                    int index, bool* revoked) {
    *revoked = false;
    revocationSource = 1;
    int ocspError = -1;
    if (ocspCheck && askOcsp(certificate, entry, index, revoked, &ocspError))
        return 255;
    // With no CRL to fall back on, the error of the responder says more than the plain 5137 that
    // checkCrls would set. An ocspError of -1 means that no responder was asked or none failed.
    if (ocspError != -1) {
        std::unique_ptr<CRLDistributionPoints> points =
            decodeExtension<CRLDistributionPoints>(certificate, crlPointsOid);
        if (!points || points->getCount() == 0) {
            status = ocspError;
            return 0;
        }
    }
    // checkCrls must run first, as it sets *revoked. It returns 0 for a revoked certificate too,
    // and the second operand turns that back into a known state.
    return checkCrls(certificate, entry, revoked) || *revoked ? 255 : 0;
}

unsigned char CertificateValidator::checkCertificate(const Certificate* certificate,
                                                     unsigned char mask, const char* requiredOid) {
    const unsigned char result = runCheck(certificate, mask, requiredOid);
    // A revoked or expired certificate comes back as 255 and is therefore not logged here.
    if (!result)
        logFailure(certificate);
    return result;
}

unsigned char CertificateValidator::runCheck(const Certificate* certificate, unsigned char mask,
                                             const char* requiredOid) {
    status = -1;
    revocationSource = 1;
    store->resetResult();
    expiryDate.reset();
    // The CA dates are gathered by comparing with what is already kept, so values left from an
    // earlier certificate would distort them.
    caRevocationDate.reset();
    caNotAfter.reset();
    caNotBefore.reset();
    clearDates();
    const TBSCertificate* tbs = tbsOf(certificate);
    // The later steps use these parts without testing them again.
    if (!tbs || !tbs->peekValidity() || !tbs->peekIssuer()) {
        status = 5185;
        return 0;
    }
    if (hasUnhandledCriticalExtension(certificate)) {
        status = 5185;
        return 0;
    }
    std::unique_ptr<AuthorityKeyIdentifier> aki =
        decodeExtension<AuthorityKeyIdentifier>(certificate, authorityKeyIdOid);
    const int entry = store->findCaEntry(tbs->peekIssuer());
    const int index = entry < 0 ? -1
                                : store->findIssuerCertificate(
                                      const_cast<Certificate*>(certificate), entry, aki.get());
    if (entry < 0 || index < 0) {
        status = 5130;
        return 0;
    }
    std::unique_ptr<SubjectPublicKeyInfo> key = checkCaPath(entry, index, 0);
    if (!key)
        return 0;
    // Revocation checks of the CA certificates wrote to the same fields. Without this, the getters
    // could report a CA's dates as those of the checked certificate.
    clearDates();
    if (!verifyWith(certificate, key.get())) {
        status = 5126;
        return 0;
    }
    if (!checkKeyUsage(certificate, mask, requiredOid))
        return 0;
    if (crlCheck && !skipped(certificate)) {
        bool revoked = false;
        if (!checkRevocation(certificate, entry, index, &revoked))
            return 0;
        // Reason 6 is certificateHold in RFC 5280, a suspension that can be lifted, so it gets a
        // status of its own.
        if (revoked)
            status = revocationReason == 6 ? 5161 : 5128;
    }
    // The dates come last, so an expired certificate has already had its signature and revocation
    // state checked.
    if (validityCheck) {
        std::unique_ptr<Time> current = now();
        std::unique_ptr<Time> notAfter(tbs->peekValidity()->getNotAfter());
        std::unique_ptr<Time> notBefore(tbs->peekValidity()->getNotBefore());
        if (!notAfter || !notBefore) {
            status = 5185;
            return 0;
        }
        if (current->isAfter(notAfter.get())) {
            // The status may already say revoked at this point, so it is not simply assigned. An
            // expired certificate still returns 255, while one that is not yet valid fails.
            setStatusIfUnset(5127);
            expiryDate = std::move(notAfter);
        } else if (current->isBefore(notBefore.get())) {
            status = 5158;
            return 0;
        }
    }
    return 255;
}

// Tries the OCSP addresses in the certificate's order and stops at the first answer that counts.
// *error keeps the code of the last responder that failed and stays as the caller set it when none
// was asked.
unsigned char CertificateValidator::askOcsp(const Certificate* certificate, int entry, int index,
                                            bool* revoked, int* error) {
    std::unique_ptr<AuthorityInfoAccessSyntax> access =
        decodeExtension<AuthorityInfoAccessSyntax>(certificate, authorityInfoAccessOid);
    std::unique_ptr<Certificate> issuer(store->getCaCertificate(entry, index));
    for (int i = 0; access && issuer && i < access->getCount(); ++i) {
        if (!access->hasAccessMethodAt(i, ocspMethodOid))
            continue;
        const std::optional<std::string> url =
            TrustStore::uriOfGeneralName(access->peekAt(i)->peekAccessLocation());
        if (!url)
            continue;
        *revoked = ocsp->checkCertificate(url->c_str(), issuer.get(),
                                          tbsOf(certificate)->getSerialNumber()) != 0;
        // Only an answer that passed every check and is current counts.
        if (ocsp->getStatusCode() != -1) {
            *error = ocsp->getStatusCode();
            *revoked = false;
            continue;
        }
        revocationSource = 2;
        // An OCSP answer brings one pair of dates, which takes the first slot, where the getters
        // look.
        thisUpdate[0].reset(ocsp->getThisUpdate());
        nextUpdate[0].reset(ocsp->getNextUpdate());
        usedDates = 1;
        if (*revoked) {
            revocationReason = ocsp->getRevocationReason();
            revocationDate.reset(ocsp->getRevocationTime());
            invalidityDate.reset(ocsp->getInvalidityDate());
        }
        return 255;
    }
    return 0;
}

int CertificateValidator::getRevocationReason() const {
    return revocationReason;
}

// The caller owns the copy and must free it, here and in the date getters below.
Time* CertificateValidator::getRevocationDate() const {
    return copyOf(revocationDate);
}

Time* CertificateValidator::getInvalidityDate() const {
    return copyOf(invalidityDate);
}

// Slot 0 holds the OCSP answer or the first CRL recorded. Later CRLs are not reported here.
Time* CertificateValidator::getThisUpdate() const {
    return copyOf(thisUpdate[0]);
}

Time* CertificateValidator::getNextUpdate() const {
    return copyOf(nextUpdate[0]);
}

Time* CertificateValidator::getExpiredCertsOnCrl() const {
    return copyOf(expiredCertsOnCrl[0]);
}

// Set only when the validity check is on and found the certificate past its end.
Time* CertificateValidator::getExpiryDate() const {
    return copyOf(expiryDate);
}

Time* CertificateValidator::getCaRevocationDate() const {
    return copyOf(caRevocationDate);
}

// The first end date among the CA certificates of the path. runCheck does not compare it with the
// present time, so that is left to the caller.
Time* CertificateValidator::getCaNotAfter() const {
    return copyOf(caNotAfter);
}

Time* CertificateValidator::getCaNotBefore() const {
    return copyOf(caNotBefore);
}
