// CRL retrieval, the checks a CRL passes before it is cached, the choice of the best cached CRL of
// a distribution point, and the lookup of a serial number in it.
#include "TrustStore.h"

#include "AuthorityKeyIdentifier.h"
#include "BigInteger.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "DistributionPointName.h"
#include "Extension.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "GeneralNames.h"
#include "HttpClient.h"
#include "IssuingDistributionPoint.h"
#include "Name.h"
#include "RevokedCertificate.h"
#include "RevokedCertificates.h"
#include "SecureBuffer.h"
#include "Semaphore.h"
#include "engineMessages.h"
#include "extensionValues.h"
#include "trustStoreState.h"

#include <cstring>

namespace {

constexpr const char* authorityKeyIdOid = "2.5.29.35";
constexpr const char* subjectKeyIdOid = "2.5.29.14";
constexpr const char* issuingDistributionPointOid = "2.5.29.28";
constexpr const char* deltaCrlIndicatorOid = "2.5.29.27";
constexpr const char* reasonCodeOid = "2.5.29.21";
constexpr const char* invalidityDateOid = "2.5.29.24";
// KeyUsage numbers its bits from the top of the first byte, so cRLSign, bit 6, is 0x80 >> 6 =
// 0x02.
constexpr unsigned char cRLSignBit = 0x02;

// A certificate without key usage counts as not allowed, the same as one without the bit. A usage
// of 0x06 (keyCertSign and cRLSign) passes, 0x04 alone does not.
bool allowsCrlSigning(const Certificate* certificate) {
    const std::optional<unsigned char> usage = keyUsageOf(certificate);
    return usage && (*usage & cRLSignBit);
}

// Extensions a consumer of complete CRLs understands: only these may be critical.
bool onlyKnownCritical(const Extensions* extensions, const char* known1, const char* known2) {
    for (int i = 0; extensions && i < extensions->getCount(); ++i)
        if (extensions->peekAt(i)->isCritical() && !extensions->hasExtnIdAt(i, known1) &&
            !(known2 && extensions->hasExtnIdAt(i, known2)))
            return false;
    return true;
}

}  // namespace

// Runs one signature check while holding deviceLock, so that checks sharing the device do not
// overlap; without a lock the check runs directly. The result is passed on unchanged, and the
// callers here take anything but 0 as success.
template <class Verify>
unsigned char TrustStore::underDeviceLock(Verify verify) {
    if (deviceLock)
        deviceLock->wait();
    unsigned char verified = verify();
    if (deviceLock)
        deviceLock->post();
    return verified;
}

// ---- Fetch --------------------------------------------------------------------------------------

unsigned char TrustStore::fetchCrl(const char* url, int slot) {
    // The slot's CRL is replaced only at the very end, so a failed download or check leaves the
    // cached one in place. The result is 255 for a CRL that passed its checks, whether it was
    // stored or not, and 0 otherwise.
    logEvent(5, 4712, "CRL: %s", url);
    int scheme = 0;
    std::unique_ptr<Time> modified;
    std::unique_ptr<CertificateList> list;
    if (HttpClient::parseUrl(url, &scheme, nullptr, nullptr, nullptr, nullptr)) {
        if (scheme == HttpClient::schemeHttp)
            list = downloadCrlHttp(url, &modified);
        else if (scheme == HttpClient::schemeHttps)
            list = downloadCrlHttps(url, &modified);
    }
    std::string host, dn, attributes;
    int port = 0;
    if (splitLdapUrl(url, &host, &port, &dn, &attributes))
        list = downloadCrlLdap(host.c_str(), port, dn.c_str(), attributes.c_str(), &modified);
    if (!list)
        return 0;
    // The body is owned apart from the list because it has to outlive it: the slot keeps the body,
    // while the list goes away at the end of this call.
    std::unique_ptr<TBSCertList> body(list->releaseTbsCertList());
    int caIndex = -1, caCertIndex = -1;
    if (!body || !checkCrl(list.get(), body.get(), &caIndex, &caCertIndex))
        return 0;
    // For a cached CRL of the same issuer the dates decide below: a download with an equal
    // thisUpdate is not after it, so the cached CRL stays and the fetch still counts as
    // successful.
    CrlSlotData& data = trustState().slots[size_t(slot)].data;
    data.caIndex = caIndex;
    data.caCertIndex = caCertIndex;
    // Of two CRLs of one issuer the later stays; another issuer's never blocks the right one.
    if (data.crl && equalsNoCase(data.issuer, dnText(body->peekIssuer())) &&
        !body->peekThisUpdate()->isAfter(data.thisUpdate.get()))
        return 255;
    // The message tells a replacement (4638) from a first CRL (4637), so it is chosen before
    // storeSlotCrl sets data.crl.
    logInfo(data.crl ? 4638 : 4637);
    storeSlotCrl(slot, std::move(body), std::move(modified));
    return 255;
}

// Sets the CRL and everything derived from it together, so that dates, issuer and serial index
// describe the same list. The slot's lock has to be held, since checkRevocation has these fields
// read under it.
bool TrustStore::storeSlotCrl(int slot, std::unique_ptr<TBSCertList> crl,
                              std::unique_ptr<Time> modified) {
    CrlSlotData& data = trustState().slots[size_t(slot)].data;
    data.thisUpdate.reset(crl->getThisUpdate());
    // Without nextUpdate a CRL is out of date at once: always due for a new fetch.
    data.nextUpdate.reset(crl->peekNextUpdate() ? crl->getNextUpdate() : crl->getThisUpdate());
    // Whatever is read through crl has to come before the move below, which empties it. The serial
    // index comes after the move, because indexSerials gets only data.
    data.expiredCerts = getExpiredCertsOnCrlDate(crl.get());
    data.issuer = dnText(crl->peekIssuer());
    data.lastModified = modified ? std::move(modified) : std::make_unique<Time>();
    data.crl = std::move(crl);
    data.fromFile = false;
    indexSerials(&data);
    trustState().changed = true;
    return true;
}

// Decodes what the download left in the shared member buffer, from its start. A list without a
// body counts as undecodable, so callers need not test for one.
std::unique_ptr<CertificateList> TrustStore::decodeCrl() {
    buffer->setPosition(0);
    auto list = std::make_unique<CertificateList>();
    if (list->decodeWithTbsDigest(buffer.get()) != 1 || !list->peekTbsCertList())
        return nullptr;
    return list;
}

std::unique_ptr<CertificateList> TrustStore::downloadCrlHttp(const char* url,
                                                             std::unique_ptr<Time>* modified) {
    logInfo(4698);
    HttpClient::setTimeout(trustState().networkTimeout);
    std::optional<std::string> lastModified;
    if (!HttpClient::download(url, buffer.get(), &lastModified))
        return nullptr;
    // The modification time is handed over only with a list that decoded. Without one the caller's
    // pointer stays empty, and storeSlotCrl puts a default Time in the slot.
    std::unique_ptr<CertificateList> list = decodeCrl();
    if (list && lastModified)
        *modified = parseHttpDate(lastModified->c_str());
    logInfo(4699);
    return list;
}

std::unique_ptr<CertificateList> TrustStore::downloadCrlHttps(const char* url,
                                                              std::unique_ptr<Time>*) {
    // There is no TLS under the HTTPS client: nothing is fetched.
    logInfo(4673);
    logEvent(7, 4674, "%s", engineInfo(4674).text);
    (void)url;
    return nullptr;
}

// ---- Checks -------------------------------------------------------------------------------------

// A complete CRL for certificates whose every critical extension is understood; a delta CRL or one
// scoped to attribute certificates would clear what it does not list.
bool TrustStore::crlIsUsable(const TBSCertList* body) {
    // A delta CRL is refused on the mere presence of its indicator, critical or not. The issuing
    // distribution point may be critical because its contents are examined below.
    const Extensions* extensions = body->peekCrlExtensions();
    if (findExtension(extensions, deltaCrlIndicatorOid) ||
        !onlyKnownCritical(extensions, issuingDistributionPointOid, nullptr))
        return false;
    Buffer value;
    if (attachValue(findExtension(extensions, issuingDistributionPointOid), &value)) {
        IssuingDistributionPoint point;
        if (point.decode(&value) != 1 || point.getOnlyContainsAttributeCerts())
            return false;
    }
    // One entry with another critical extension refuses the whole CRL. certificateIssuer is such a
    // case: it assigns the entry to another CA, which a lookup by serial alone would miss.
    const RevokedCertificates* entries = body->peekRevokedCertificates();
    for (int i = 0; entries && i < entries->getCount(); ++i)
        if (!onlyKnownCritical(entries->peekAt(i)->peekCrlEntryExtensions(), reasonCodeOid,
                               invalidityDateOid))
            return false;
    return true;
}

// A CRL passes in steps: its contents, a CA entry for its issuer, a certificate of that CA, then
// that certificate's key usage and the signature. The two indexes are meaningful only when the
// result is 255.
unsigned char TrustStore::checkCrl(CertificateList* list, const TBSCertList* body, int* caIndex,
                                   int* caCertIndex) {
    logInfo(4704);
    if (!crlIsUsable(body))
        return 0;
    // An absent extension leaves identifier null and the check goes on; one that does not decode
    // ends it instead of being treated as absent.
    std::unique_ptr<AuthorityKeyIdentifier> identifier;
    Buffer value;
    if (attachValue(findExtension(body->peekCrlExtensions(), authorityKeyIdOid), &value)) {
        identifier = std::make_unique<AuthorityKeyIdentifier>();
        if (identifier->decode(&value) != 1)
            return 0;
    }
    *caIndex = findCaEntry(body->peekIssuer());
    if (*caIndex < 0)
        return 0;
    *caCertIndex = findCrlIssuerCertificate(list, *caIndex, identifier.get());
    std::unique_ptr<Certificate> ca(getCaCertificate(*caIndex, *caCertIndex));
    if (!ca)
        return 0;
    const std::string issuer = dnText(body->peekIssuer());
    // Key usage is tested first: a certificate that may not sign CRLs gives 5136 and no signature
    // is checked. 5138 means that the signature did not verify with the chosen certificate's key.
    int failure = 0;
    if (!allowsCrlSigning(ca.get()))
        failure = 5136;
    else if (!underDeviceLock([&] {
                 // The body is passed separately because fetchCrl has already taken it out of the
                 // list.
                 return list->verifySignatureOverData(
                     device, body, ca->peekTbsCertificate()->peekSubjectPublicKeyInfo());
             }))
        failure = 5138;
    if (failure) {
        status = failure;
        logEvent(6, 4676, "%s", issuer.c_str());
        logStatus(failure);
        return 0;
    }
    logInfo(4705);
    return 255;
}

int TrustStore::findCrlIssuerCertificate(CertificateList* list, int caIndex,
                                         const AuthorityKeyIdentifier* identifier) {
    const int count = getCaCertificateCount(caIndex);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Certificate> ca(getCaCertificate(caIndex, i));
        if (identifier ? matchesAuthorityKeyId(identifier, ca.get()) : underDeviceLock([&] {
                return list->verifySignatureOverData(
                    device, list->peekTbsCertList(),
                    ca->peekTbsCertificate()->peekSubjectPublicKeyInfo());
            }))
            return i;
    }
    // Without an identifier the first certificate is tried again by the caller's checks.
    return identifier || count == 0 ? -1 : 0;
}

// With an identifier the first CA certificate that matches it is taken. Without one the signature
// is tried with the key of one CA certificate after another, each time under the device lock,
// until one verifies.
int TrustStore::findIssuerCertificate(Certificate* certificate, int caIndex,
                                      const AuthorityKeyIdentifier* identifier) {
    const int count = getCaCertificateCount(caIndex);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Certificate> ca(getCaCertificate(caIndex, i));
        if (identifier ? matchesAuthorityKeyId(identifier, ca.get()) : underDeviceLock([&] {
                return certificate->verifySignature(
                    device, ca->peekTbsCertificate()->peekSubjectPublicKeyInfo());
            }))
            return i;
    }
    // Without an identifier, 0 is also the answer when no signature verified, so it does not prove
    // a match: the signature still has to be checked with that certificate. -1 means no match for
    // the identifier, or a CA without certificates.
    return identifier || count == 0 ? -1 : 0;
}

// Either of two ways is enough: the issuer name and serial number of the CA certificate, or its
// subject key identifier. The second is tried whenever the first gives no match.
unsigned char TrustStore::matchesAuthorityKeyId(const AuthorityKeyIdentifier* identifier,
                                                const Certificate* certificate) {
    const TBSCertificate* tbs = certificate->peekTbsCertificate();
    const GeneralNames* issuers = identifier->peekAuthorityCertIssuer();
    const BigInteger serial = identifier->getAuthorityCertSerialNumber();
    // A serial of zero is taken as not given. The name compared is the issuer of the CA
    // certificate, not its subject, because a serial number is unique only within the issuer that
    // assigned it.
    if (issuers && !serial.isZero() && serial.compare(tbs->getSerialNumber()) == 0) {
        const std::string issuer = dnText(tbs->peekIssuer());
        for (int i = 0; i < issuers->getCount(); ++i) {
            if (issuers->peekAt(i)->getChoiceTag() != GeneralName::tagDirectoryName)
                continue;
            std::unique_ptr<Name> name(issuers->peekAt(i)->getDirectoryName());
            if (dnText(name.get()) == issuer)
                return 255;
        }
    }
    Buffer value;
    if (!attachValue(findExtension(tbs->peekExtensions(), subjectKeyIdOid), &value))
        return 0;
    const unsigned char* keyId = nullptr;
    uint32_t n = 0;
    if (value.readOctetStringInPlace(&keyId, &n) != 1 || !keyId || !identifier->peekKeyIdentifier())
        return 0;
    // The lengths are compared first, so memcmp stays within both identifiers: one of 20 bytes and
    // one of 8 differ without a byte being read.
    return n == identifier->getKeyIdentifierLength() &&
                   std::memcmp(keyId, identifier->peekKeyIdentifier(), n) == 0
               ? 255
               : 0;
}

// ---- Lookup -------------------------------------------------------------------------------------

int TrustStore::findCrl(const DistributionPointName* name, int caIndex) {
    const GeneralNames* names = name ? name->peekFullName() : nullptr;
    if (!names) {
        logStatus(5199);
        return -1;
    }
    TrustStoreState& state = trustState();
    const std::string caSubject = getCaSubject(caIndex);
    int best = -1;
    std::unique_ptr<Time> bestThisUpdate;
    for (int i = 0; i < names->getCount(); ++i) {
        std::optional<std::string> url = uriOfGeneralName(names->peekAt(i));
        if (!url) {
            logStatus(5199);
            continue;
        }
        logInfo(4713);
        int slot = -1;
        bool reserved = false;
        {
            // The search and the reservation share one hold of the mutex, so two threads asking
            // for the same new url cannot both reserve a slot. It is released before the fetch,
            // which runs under the slot's lock instead.
            MutexHold hold(state.crlMutex);
            for (int j = 0; j < state.crlCount && slot < 0; ++j)
                if (equalsNoCase(state.slots[size_t(j)].data.url, *url))
                    slot = j;
            if (slot < 0) {
                logInfo(4715);
                if (state.crlCount >= maxCrlSlots) {
                    status = 5120;
                    logStatus(5120);
                    return -1;
                }
                // In local-only mode an unknown url gets no slot, but one that already has a slot
                // is still considered.
                if (state.downloadMode == modeLocalOnly)
                    continue;
                // The url is set while the mutex is held, so no other search sees the slot
                // without it.
                slot = state.crlCount++;
                SlotHold slotHold(state.slots[size_t(slot)].lock);
                state.slots[size_t(slot)].data = CrlSlotData();
                state.slots[size_t(slot)].data.url = *url;
                reserved = true;
            }
        }
        SlotHold slotHold(state.slots[size_t(slot)].lock);
        if (reserved)
            fetchIntoNewSlot(url->c_str(), slot);
        else
            fetchWhenDue(url->c_str(), slot);
        const CrlSlotData& data = state.slots[size_t(slot)].data;
        // Only a CRL issued by the CA of the certificate counts.
        if (!data.crl || caSubject.empty() || !equalsNoCase(data.issuer, caSubject))
            continue;
        logInfo(4714);
        // The date is cloned because the slot's lock ends with this round and its Time may then be
        // replaced. Equal dates keep the earlier find: of 1 March, 5 March and 5 March the second
        // wins.
        if (best < 0 || data.thisUpdate->isAfter(bestThisUpdate.get())) {
            best = slot;
            bestThisUpdate.reset(data.thisUpdate->clone());
        }
    }
    // No slot lock is held any more, so the caller has to take it again and repeat the issuer test
    // before using the CRL.
    return best;
}

// 255 means that the serial is listed. 0 means either that it is not listed or that no CRL of the
// CA was found; the second case sets status to 5137, so 0 has to be read together with status.
unsigned char TrustStore::checkRevocation(const DistributionPointName* name, int caIndex,
                                          const char* serialText) {
    status = -1;
    const int slot = findCrl(name, caIndex);
    TrustStoreState& state = trustState();
    bool revoked = false;
    bool found = false;
    if (slot >= 0) {
        SlotHold slotHold(state.slots[size_t(slot)].lock);
        // Another thread may have stored another CA's CRL under the url in the meantime.
        const CrlSlotData& data = state.slots[size_t(slot)].data;
        found = data.crl && equalsNoCase(data.issuer, getCaSubject(caIndex));
        if (found)
            lookUpSerial(slot, serialText, &revoked);
    }
    if (!found) {
        status = 5137;
        logStatus(5137);
        return 0;
    }
    logInfo(revoked ? 4709 : 4710);
    return revoked ? 255 : 0;
}

// With the slot held: copies the CRL's dates and, for a listed serial, the entry's reason and
// dates.
void TrustStore::lookUpSerial(int slot, const char* serialText, bool* revoked) {
    const CrlSlotData& data = trustState().slots[size_t(slot)].data;
    // The dates are cloned into members so that they stay valid once the slot is released and its
    // CRL replaced. They are set even when the serial is not listed.
    thisUpdate.reset(data.thisUpdate->clone());
    nextUpdate.reset(data.nextUpdate->clone());
    expiredCertsDate.reset();
    Time epoch;
    if (data.expiredCerts->differs(&epoch))
        expiredCertsDate.reset(data.expiredCerts->clone());
    auto entry = data.serials.find(serialKey(serialText));
    if (entry == data.serials.end()) {
        logLookup(false);
        return;
    }
    // The index gives a position in the entry list of the CRL it was built from, which is why
    // storeSlotCrl rebuilds it with each CRL it stores.
    const RevokedCertificate* revokedEntry =
        data.crl->peekRevokedCertificates()->peekAt(entry->second);
    revocationDate.reset(revokedEntry->getRevocationDate());
    const Extensions* extensions = revokedEntry->peekCrlEntryExtensions();
    Buffer value;
    // Reason and invalidity date are optional: one that is missing or does not decode is not
    // assigned, and the serial still counts as revoked.
    if (attachValue(findExtension(extensions, reasonCodeOid), &value)) {
        unsigned char reason = 0;
        if (value.readEnumerated(&reason) == 1)
            revocationReason = reason;
    }
    Buffer dateValue;
    if (attachValue(findExtension(extensions, invalidityDateOid), &dateValue)) {
        auto date = std::make_unique<Time>();
        if (date->decode(&dateValue) == 1)
            invalidityDate = std::move(date);
    }
    *revoked = true;
    logLookup(true);
}

// The lines of a lookup, with the dates written only when there is a logger to take them.
void TrustStore::logLookup(bool revoked) {
    if (!logger)
        return;
    logEvent(6, 4626, "Data CRL: %s", formatGmtDate(thisUpdate.get()).c_str());
    // A past nextUpdate only adds a line here. For a CRL that has none, storeSlotCrl used
    // thisUpdate, so the line appears as soon as that date has passed.
    std::unique_ptr<Time> now(Time::nowUtc());
    if (now->isAfter(nextUpdate.get()))
        logEvent(6, 5156, "CRL scaduta: %s", formatGmtDate(nextUpdate.get()).c_str());
    logInfo(4708);
    // Reason 6 is certificateHold, a suspension that can be lifted, so it has a message and
    // wording of its own; other reasons are logged as a revocation.
    if (revoked && revocationDate)
        logEvent(6, revocationReason == 6 ? 5162 : 5140,
                 revocationReason == 6 ? "Data sospensione: %s" : "Data revoca: %s",
                 formatGmtDate(revocationDate.get()).c_str());
    if (revoked && invalidityDate)
        logEvent(6, 5148, "Non valido dal: %s", formatGmtDate(invalidityDate.get()).c_str());
}

// This and the getters below read the members filled by lookUpSerial and not the slot, so they
// take no slot lock.
Time* TrustStore::getThisUpdate() const {
    return copyOf(thisUpdate);
}

Time* TrustStore::getNextUpdate() const {
    return copyOf(nextUpdate);
}

Time* TrustStore::getRevocationDate() const {
    return copyOf(revocationDate);
}

Time* TrustStore::getInvalidityDate() const {
    return copyOf(invalidityDate);
}

Time* TrustStore::getExpiredCertsOnCrl() const {
    return copyOf(expiredCertsDate);
}
