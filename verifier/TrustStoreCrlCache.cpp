// The CRL cache: its file, the refresh of the whole cache, the fetch of a distribution point's URLs
// and the freshness query that asks a CRL's server for its modification time.
#include "TrustStore.h"

#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "DistributionPoint.h"
#include "DistributionPointName.h"
#include "Extension.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "GeneralNames.h"
#include "HttpClient.h"
#include "IssuingDistributionPoint.h"
#include "SecureBuffer.h"
#include "engineMessages.h"
#include "trustStoreState.h"

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* expiredCertsOnCrlOid = "2.5.29.60";
constexpr const char* crlDistributionPointsOid = "2.5.29.31";
constexpr const char* issuingDistributionPointOid = "2.5.29.28";

// Field order is the cache file format and must match writeSlot: url, issuer, the two CA indexes,
// the CRL, then four times. A new field has to be added here, in slotContentLength and in
// writeSlot together, or saved files no longer read back.
bool readSlot(Buffer* b, CrlSlotData* slot) {
    uint32_t n = 0, length = 0;
    char* url = nullptr;
    char* issuer = nullptr;
    if (b->readSequenceHeader(&n) != 1 || b->readOctetStringChars(&url, &length) != 1 || !url)
        return false;
    // The text arrives as a new array. The temporary unique_ptr owns it until the statement ends,
    // after the slot's string has taken its copy, so it is freed on each path from here.
    slot->url = std::unique_ptr<char[]>(url).get();
    if (b->readOctetStringChars(&issuer, &length) != 1 || !issuer)
        return false;
    slot->issuer = std::unique_ptr<char[]>(issuer).get();
    slot->crl = std::make_unique<TBSCertList>();
    // The chain stops at the first field that fails and leaves the slot partly filled;
    // loadCrlCache then drops the whole table it was building.
    return b->readInteger(&slot->caIndex) == 1 && b->readInteger(&slot->caCertIndex) == 1 &&
           slot->crl->decode(b) == 1 && slot->thisUpdate->decode(b) == 1 &&
           slot->nextUpdate->decode(b) == 1 && slot->expiredCerts->decode(b) == 1 &&
           slot->lastModified->decode(b) == 1;
}

// Must add up exactly what writeSlot writes after its header, because DER puts the length before
// the content. The slot must hold a CRL; saveCrlCache checks that before calling.
uint32_t slotContentLength(Buffer* b, const CrlSlotData& slot) {
    return b->octetStringCharsEncodedLength(slot.url.data(), uint32_t(slot.url.size())) +
           b->octetStringCharsEncodedLength(slot.issuer.data(), uint32_t(slot.issuer.size())) +
           b->integerEncodedLength(slot.caIndex) + b->integerEncodedLength(slot.caCertIndex) +
           slot.crl->encodedLength(b) + slot.thisUpdate->encodedLength(b) +
           slot.nextUpdate->encodedLength(b) + slot.expiredCerts->encodedLength(b) +
           slot.lastModified->encodedLength(b);
}

void writeSlot(Buffer* b, const CrlSlotData& slot) {
    b->writeSequenceHeader(slotContentLength(b, slot));
    b->writeOctetStringChars(slot.url.data(), uint32_t(slot.url.size()));
    b->writeOctetStringChars(slot.issuer.data(), uint32_t(slot.issuer.size()));
    b->writeInteger(slot.caIndex);
    b->writeInteger(slot.caCertIndex);
    slot.crl->encode(b);
    slot.thisUpdate->encode(b);
    slot.nextUpdate->encode(b);
    slot.expiredCerts->encode(b);
    slot.lastModified->encode(b);
}

// ---- HTTP dates ---------------------------------------------------------------------------------

int monthOf(const char* p) {
    auto at = [p](int i) { return std::tolower(static_cast<unsigned char>(p[i])); };
    // As few letters as possible decide, in any case. With "j", a second letter "a" gives 1;
    // otherwise a third letter "n" gives 6 (jun) and anything else 7 (jul). Testing at(1) before
    // at(2) keeps a text that ends early from being read past its terminator.
    switch (at(0)) {
    case 'a':
        return at(1) == 'p' ? 4 : 8;
    case 'd':
        return 12;
    case 'j':
        return at(1) == 'a' ? 1 : (at(1) && at(2) == 'n' ? 6 : 7);
    case 'm':
        return at(1) && at(2) == 'r' ? 3 : 5;
    case 'n':
        return 11;
    case 'o':
        return 10;
    case 's':
        return 9;
    default:
        return 2;
    }
}

const char* skipBlanks(const char* p, const char* also = "") {
    // The test of *p comes before strchr because strchr also finds the terminating zero; without
    // it the loop would run past the end of the text.
    while (*p == ' ' || *p == '\t' || (*p && std::strchr(also, *p)))
        ++p;
    return p;
}

const char* skipWord(const char* p) {
    // Stops at a blank or comma, then passes all blanks and commas that follow: from "Sun, 06 Nov"
    // it moves to "06 Nov". Called on a blank, it only skips to the next word.
    while (*p && *p != ' ' && *p != '\t' && *p != ',')
        ++p;
    return skipBlanks(p, ",");
}

// A number of at most nine digits; false when none is there.
bool readNumber(const char** p, int* value) {
    char* end = nullptr;
    long n = std::strtol(*p, &end, 10);
    // Nine characters hold at most 999999999, so the value fits an int. On failure neither the
    // position nor the value is changed.
    if (end == *p || end - *p > 9 || n < 0)
        return false;
    *value = int(n);
    *p = end;
    return true;
}

}  // namespace

// ---- The cache file -----------------------------------------------------------------------------

unsigned char TrustStore::loadCrlCache(const char* path) {
    logInfo(4644);
    // A cache file that does not exist counts as success and leaves the cache in memory untouched.
    if (access(path, F_OK) != 0)
        return 255;
    Buffer file;
    if (!loadFileNoFollow(&file, path)) {
        logStatus(5149);
        return 0;
    }
    uint32_t n = 0;
    std::vector<CrlSlotData> table;
    bool whole = file.readSetHeader(&n) == 1;
    // The position is already past the SET header here, so adding the content length gives the
    // offset where the last slot ends.
    uint32_t end = file.getPosition() + n;
    // Reading also ends at 512 slots. Further slots in the file are ignored without treating it as
    // damaged.
    while (whole && file.getPosition() < end && table.size() < size_t(maxCrlSlots)) {
        CrlSlotData slot;
        whole = readSlot(&file, &slot);
        if (whole)
            table.push_back(std::move(slot));
    }
    TrustStoreState& state = trustState();
    MutexHold hold(state.crlMutex);
    // A damaged file leaves the cache as it was: nothing half read is ever installed.
    if (!whole) {
        logStatus(5149);
        return 255;
    }
    // All 512 slots are replaced, not only the loaded ones: those beyond the table get empty data,
    // so no CRL from before the load survives. Each slot's lock is taken in turn, which waits for
    // a fetch or lookup still using that slot.
    for (size_t i = 0; i < size_t(maxCrlSlots); ++i) {
        SlotHold slotHold(state.slots[i].lock);
        state.slots[i].data = i < table.size() ? std::move(table[i]) : CrlSlotData();
        if (i < table.size()) {
            // The serial index is not stored in the file and has to be rebuilt before lookups. The
            // fromFile mark lets fetchWhenDue renew an expired loaded CRL once in once-per-session
            // mode.
            indexSerials(&state.slots[i].data);
            state.slots[i].data.fromFile = true;
        }
    }
    state.crlCount = int(table.size());
    logInfo(4655);
    return 255;
}

unsigned char TrustStore::saveCrlCache(const char* path) {
    logInfo(4686);
    TrustStoreState& state = trustState();
    buffer->clear();
    {
        MutexHold hold(state.crlMutex);
        // A first pass adds up the lengths, since the SET header with the total precedes the
        // slots. A slot that was reserved but has no CRL is left out of the sum and of the output.
        uint32_t content = 0;
        for (int i = 0; i < state.crlCount; ++i) {
            const CrlSlotData& slot = state.slots[size_t(i)].data;
            if (slot.crl)
                content += buffer->sequenceEncodedLength(slotContentLength(buffer.get(), slot));
        }
        buffer->reserve(buffer->setEncodedLength(content));
        buffer->writeSetHeader(content);
        for (int i = 0; i < state.crlCount; ++i) {
            CrlCacheEntry& slot = state.slots[size_t(i)];
            SlotHold slotHold(slot.lock);
            if (slot.data.crl)
                writeSlot(buffer.get(), slot.data);
        }
    }
    unsigned char saved;
    {
        // The file is written after the cache mutex is released, so disk access does not hold up
        // the cache. This separate mutex keeps two saves in the process from writing at the same
        // time.
        MutexHold hold(state.crlFileMutex);
        saved = saveFileNoFollow(buffer.get(), path);
    }
    if (saved)
        logInfo(4687);
    else
        logStatus(5155);
    return saved;
}

unsigned char TrustStore::isCacheChanged() {
    return trustState().changed ? 255 : 0;
}

void TrustStore::clearCacheChanged() {
    // Saving does not reset the flag; the caller clears it separately.
    trustState().changed = false;
}

int TrustStore::getCrlCount() {
    TrustStoreState& state = trustState();
    MutexHold hold(state.crlMutex);
    return state.crlCount;
}

// ---- Refresh and distribution points ------------------------------------------------------------

unsigned char TrustStore::refreshCrlCache() {
    TrustStoreState& state = trustState();
    // Local-only mode never goes to the network, so leaving the cache as it is counts as success.
    if (state.downloadMode == modeLocalOnly)
        return 255;
    logInfo(4645);
    MutexHold hold(state.crlMutex);
    if (state.crlCount > 0) {
        // In once-per-session mode a cache that already has entries is not refreshed here. The
        // mode is read again on each round, so switching to that mode ends a running refresh.
        for (int i = 0; i < state.crlCount && state.downloadMode != modeOncePerSession; ++i) {
            // A copy keeps the text valid through the fetch, whatever happens to the slot's data
            // meanwhile.
            const std::string url = state.slots[size_t(i)].data.url;
            SlotHold slotHold(state.slots[size_t(i)].lock);
            fetchWhenDue(url.c_str(), i);
        }
    } else {
        // An empty cache is filled from the CRL distribution points named in the trusted CA
        // certificates. Copies of the certificates are collected first, so the downloads do not
        // work on the CA table itself.
        std::vector<std::unique_ptr<Certificate>> certificates;
        for (int entry = 0; entry < getCaCount(); ++entry)
            for (int k = 0; k < getCaCertificateCount(entry); ++k)
                certificates.emplace_back(getCaCertificate(entry, k));
        for (const auto& certificate : certificates) {
            const Extensions* extensions = certificate->peekTbsCertificate()->peekExtensions();
            for (int i = 0; extensions && i < extensions->getCount(); ++i) {
                if (!extensions->hasExtnIdAt(i, crlDistributionPointsOid))
                    continue;
                Buffer value;
                value.attach(extensions->peekAt(i)->peekExtnValue(),
                             extensions->peekAt(i)->getExtnValueLength());
                CRLDistributionPoints points;
                bool fetched = points.decode(&value) == 1;
                // A 0 from fetchDistributionPoint means a point without a full name or a full
                // cache, and ends the refresh with 5151. A download that merely fails does not,
                // because that method still returns 255.
                for (int p = 0; fetched && p < points.getCount(); ++p)
                    fetched = fetchDistributionPoint(points.peekAt(p)->peekDistributionPoint());
                if (!fetched) {
                    logStatus(5151);
                    return 0;
                }
            }
        }
    }
    logEvent(6, 4711, engineInfo(4711).text, state.crlCount);
    logInfo(4646);
    return 255;
}

// With the slot held: fetches when the download mode says the cached CRL is due.
unsigned char TrustStore::fetchWhenDue(const char* url, int slot) {
    TrustStoreState& state = trustState();
    CrlSlotData& data = state.slots[size_t(slot)].data;
    const unsigned char mode = state.downloadMode;
    // Without network use, success depends only on a CRL being there, even one past its date.
    if (mode == modeLocalOnly)
        return data.crl ? 255 : 0;
    if (!data.crl || mode == modeAlways)
        return fetchCrl(url, slot);
    // A CRL whose nextUpdate equals the current second already counts as expired.
    const bool expired = data.nextUpdate->getSeconds() <= Time::currentSeconds();
    if (mode == modeOncePerSession) {
        // An out-of-date CRL read from the file is fetched once in the process.
        if (!data.fromFile || !expired)
            return 255;
        // Cleared before the fetch, so a failed download is not tried again on each later call.
        data.fromFile = false;
        return fetchCrl(url, slot);
    }
    // The remaining mode fetches at expiry, or earlier when the server reports a later
    // modification time than the stored one. A null answer leaves the decision to expiry alone.
    std::unique_ptr<Time> modified = queryCrlModificationTime(url);
    if (expired || (modified && modified->isAfter(data.lastModified.get())))
        return fetchCrl(url, slot);
    return 255;
}

// When the slot's CRL is out of date and names an issuing distribution point, its URLs are fetched
// into the same slot (the newest CRL stays).
void TrustStore::followIssuingPoint(int slot) {
    CrlSlotData& data = trustState().slots[size_t(slot)].data;
    if (!data.crl || data.nextUpdate->getSeconds() > Time::currentSeconds())
        return;
    const Extensions* extensions = data.crl->peekCrlExtensions();
    for (int i = 0; extensions && i < extensions->getCount(); ++i) {
        if (!extensions->hasExtnIdAt(i, issuingDistributionPointOid))
            continue;
        Buffer value;
        value.attach(extensions->peekAt(i)->peekExtnValue(),
                     extensions->peekAt(i)->getExtnValueLength());
        IssuingDistributionPoint point;
        if (point.decode(&value) == 1 && point.peekDistributionPoint()) {
            // The name is an owned copy handed on to the fetch, which works on the same slot this
            // CRL sits in.
            std::unique_ptr<DistributionPointName> name(point.getDistributionPoint());
            fetchIssuingDistributionPoint(name.get(), slot);
        }
        // Only the first such extension counts. Going on with the loop would also be wrong after a
        // fetch, since extensions points into a CRL that may have been replaced.
        return;
    }
}

// Takes no cache mutex itself, though it searches and extends the slot table; refreshCrlCache
// calls it with the mutex held. A result of 255 means that the names were gone through, not that a
// CRL was obtained.
unsigned char TrustStore::fetchDistributionPoint(const DistributionPointName* name) {
    const GeneralNames* names = name ? name->peekFullName() : nullptr;
    if (!names)
        return 0;
    TrustStoreState& state = trustState();
    for (int i = 0; i < names->getCount(); ++i) {
        std::optional<std::string> url = uriOfGeneralName(names->peekAt(i));
        if (!url)
            continue;
        int slot = -1;
        // URLs are compared without regard to case, so the same address in another spelling reuses
        // its slot.
        for (int j = 0; j < state.crlCount && slot < 0; ++j)
            if (equalsNoCase(state.slots[size_t(j)].data.url, *url))
                slot = j;
        if (slot < 0 && state.crlCount >= maxCrlSlots) {
            status = 5120;
            logStatus(5120);
            return 0;
        }
        if (slot < 0) {
            // The new slot takes the index equal to the old count: with 3 slots in use it is 3 and
            // the count becomes 4. Its old data is wiped before the url is set, so nothing of an
            // earlier CRL remains.
            slot = state.crlCount++;
            SlotHold slotHold(state.slots[size_t(slot)].lock);
            state.slots[size_t(slot)].data = CrlSlotData();
            state.slots[size_t(slot)].data.url = *url;
        }
        SlotHold slotHold(state.slots[size_t(slot)].lock);
        if (fetchCrl(url->c_str(), slot))
            followIssuingPoint(slot);
    }
    return 255;
}

// Takes no slot lock, unlike fetchDistributionPoint, which holds it around the same two calls.
unsigned char TrustStore::fetchIntoNewSlot(const char* url, int slot) {
    if (!fetchCrl(url, slot))
        return 0;
    followIssuingPoint(slot);
    return 255;
}

// Tries every URI in turn and ignores single failures. It does not call followIssuingPoint, so one
// issuing point does not lead on to the next from here.
unsigned char TrustStore::fetchIssuingDistributionPoint(const DistributionPointName* name,
                                                        int slot) {
    const GeneralNames* names = name ? name->peekFullName() : nullptr;
    if (!names)
        return 0;
    for (int i = 0; i < names->getCount(); ++i)
        if (std::optional<std::string> url = uriOfGeneralName(names->peekAt(i)))
            fetchCrl(url->c_str(), slot);
    return 255;
}

std::optional<std::string> TrustStore::uriOfGeneralName(const GeneralName* name) {
    if (!name || name->getChoiceTag() != GeneralName::tagUri)
        return std::nullopt;
    std::unique_ptr<char[]> uri(name->getURI());
    return HttpClient::urlDecode(uri ? uri.get() : "");
}

// ---- Freshness ----------------------------------------------------------------------------------

std::unique_ptr<Time> TrustStore::queryCrlModificationTime(const char* url) {
    // Null means that no modification time is known, here because the query is switched off;
    // fetchWhenDue then goes by expiry.
    if (!trustState().freshnessQuery)
        return nullptr;
    int scheme = 0;
    if (!HttpClient::parseUrl(url, &scheme, nullptr, nullptr, nullptr, nullptr))
        return nullptr;
    if (scheme == HttpClient::schemeHttp)
        return queryHttpLastModified(url);
    std::string host, dn, attributes;
    int port = 0;
    if (splitLdapUrl(url, &host, &port, &dn, &attributes))
        return queryLdapModifyTimestamp(host.c_str(), port, dn.c_str());
    // The HTTPS client reports every CRL as never modified.
    return nullptr;
}

std::unique_ptr<Time> TrustStore::queryHttpLastModified(const char* url) {
    logInfo(4702);
    HttpClient::setTimeout(trustState().networkTimeout);
    Buffer work;
    std::optional<std::string> text = HttpClient::getLastModified(url, &work);
    std::unique_ptr<Time> modified = text ? parseHttpDate(text->c_str()) : nullptr;
    logInfo(4703);
    return modified;
}

std::unique_ptr<Time> TrustStore::getExpiredCertsOnCrlDate(const TBSCertList* crl) {
    auto date = std::make_unique<Time>();
    const Extensions* extensions = crl ? crl->peekCrlExtensions() : nullptr;
    for (int i = 0; extensions && i < extensions->getCount(); ++i) {
        if (!extensions->hasExtnIdAt(i, expiredCertsOnCrlOid))
            continue;
        Buffer value;
        value.attach(extensions->peekAt(i)->peekExtnValue(),
                     extensions->peekAt(i)->getExtnValueLength());
        // A failed decode may have left a partial value, so a new empty Time takes its place. The
        // result is never null: a missing extension also gives an empty Time.
        if (date->decode(&value) != 1)
            date = std::make_unique<Time>();
        break;
    }
    return date;
}

std::unique_ptr<Time> TrustStore::parseHttpDate(const char* text) {
    if (!text)
        return nullptr;
    // "gmt" tells the layouts apart. With it the order is day, month, year, time; without it the
    // text is read as asctime: month, day, time, year.
    const bool gmt = strcasestr(text, "gmt") != nullptr;
    const char* p = skipWord(skipBlanks(text));
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, secs = 0;
    if (gmt) {
        if (!readNumber(&p, &day))
            return nullptr;
        // Passes the blank of "06 Nov 1994" as well as the hyphen of "06-Nov-94".
        while (*p && !std::isalpha(static_cast<unsigned char>(*p)))
            ++p;
    }
    if (!std::isalpha(static_cast<unsigned char>(*p)))
        return nullptr;
    month = monthOf(p);
    for (int i = 0; i < 3 && *p; ++i)
        ++p;
    p = skipBlanks(p, "-");
    // After the month comes the year in the GMT layouts but the day in asctime, as in "Nov  6
    // 08:49:37 1994".
    if (!readNumber(&p, gmt ? &year : &day))
        return nullptr;
    p = skipWord(p);
    if (std::sscanf(p, "%2d:%2d:%2d", &hours, &minutes, &secs) != 3)
        return nullptr;
    if (!gmt) {
        p = skipWord(p);
        if (!readNumber(&p, &year))
            return nullptr;
    }
    // Reduces the year to the two digits of a UTCTime: 1994 becomes 994, then 94; 2024 becomes 24
    // at once.
    if (year > 1000)
        year %= 1000;
    if (year > 100)
        year %= 100;
    char utc[16];
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives "941106084937": twelve digits, each field padded to
    // two, with no zone letter.
    std::snprintf(utc, sizeof utc, "%.2d%.2d%.2d%.2d%.2d%.2d", year % 100, month, day % 100,
                  hours % 100, minutes % 100, secs % 100);
    auto time = std::make_unique<Time>();
    time->setUtcTimeText(utc);
    return time;
}
