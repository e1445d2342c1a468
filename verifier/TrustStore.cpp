// The TrustStore object, its settings and the trusted-CA list: its file, the ways certificates
// enter it and the lookups in it.
#include "TrustStore.h"

#include "Certificate.h"
#include "Extension.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "GeneralNames.h"
#include "Logger.h"
#include "Name.h"
#include "SecureBuffer.h"
#include "XmlDocument.h"
#include "base64.h"
#include "engineMessages.h"
#include "trustStoreState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* subjectAltNameOid = "2.5.29.17";
constexpr const char* issuerAltNameOid = "2.5.29.18";

// The first uniformResourceIdentifier of the extension's GeneralNames, when it has one.
std::optional<std::string> firstUriOf(const Extensions* extensions, const char* oid) {
    // The null check sits in the loop condition, so a certificate without extensions falls
    // straight through to the final nullopt.
    for (int i = 0; extensions && i < extensions->getCount(); ++i) {
        if (!extensions->hasExtnIdAt(i, oid))
            continue;
        const Extension* extension = extensions->peekAt(i);
        Buffer value;
        value.attach(extension->peekExtnValue(), extension->getExtnValueLength());
        GeneralNames names;
        // Only the first extension with this OID is looked at. If its value does not decode, the
        // result is the same as for an extension without a URI, and the caller can try its other
        // OID.
        if (names.decode(&value) != 1)
            return std::nullopt;
        for (int j = 0; j < names.getCount(); ++j) {
            if (names.peekAt(j)->getChoiceTag() != GeneralName::tagUri)
                continue;
            std::unique_ptr<char[]> uri(names.peekAt(j)->getURI());
            // A URI entry whose text comes back null yields an empty string, which still counts as
            // present, unlike nullopt.
            return std::string(uri ? uri.get() : "");
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The subject's alternative name wins, and the issuer's is read only when the first gives no URI.
// The test is on presence, so an empty subject URI also stops the fallback. The certificate must
// have its TBS part, which addCaCertificate checks before calling.
std::optional<std::string> uriOfCertificate(const Certificate* certificate) {
    const Extensions* extensions = certificate->peekTbsCertificate()->peekExtensions();
    std::optional<std::string> uri = firstUriOf(extensions, subjectAltNameOid);
    return uri ? uri : firstUriOf(extensions, issuerAltNameOid);
}

// One "caCertsList" entry at the buffer's position.
bool readCaEntry(Buffer* b, CaListEntry* entry) {
    // An entry is a SEQUENCE of URI (or NULL), subject and certificates, in the order saveCaList
    // writes them. The entry is filled only after all three have been read, so a false return
    // leaves it untouched.
    uint32_t n = 0, length = 0;
    char* uri = nullptr;
    char* subject = nullptr;
    if (b->readSequenceHeader(&n) != 1 || b->readOctetStringChars(&uri, &length) != 1)
        return false;
    // Takes ownership at once, so that the early returns below free the text. A null pointer is
    // accepted here because a NULL element stands for an entry without a URI; the subject has no
    // such leave.
    std::unique_ptr<char[]> uriText(uri);
    if (b->readOctetStringChars(&subject, &length) != 1 || !subject)
        return false;
    std::unique_ptr<char[]> subjectText(subject);
    auto certificates = std::make_unique<Certificates>();
    if (certificates->decode(b) != 1)
        return false;
    if (uri)
        entry->uri = std::string(uri);
    entry->subject = subject;
    entry->certificates = std::move(certificates);
    return true;
}

// Counts the content only, without the SEQUENCE header. It must add up exactly the elements
// saveCaList writes for an entry, because the header carrying this length goes out before them.
uint32_t caEntryContentLength(Buffer* b, const CaListEntry& entry) {
    uint32_t uriLength =
        entry.uri ? b->octetStringCharsEncodedLength(entry.uri->data(), uint32_t(entry.uri->size()))
                  : b->nullEncodedLength();
    return uriLength +
           b->octetStringCharsEncodedLength(entry.subject.data(), uint32_t(entry.subject.size())) +
           entry.certificates->encodedLength(b);
}

}  // namespace

TrustStore::TrustStore(CryptoDevice* device) : TrustStore(device, nullptr) {}

TrustStore::TrustStore(CryptoDevice* device, Semaphore* deviceLock)
    : device(device),
      deviceLock(deviceLock),
      buffer(std::make_unique<SecureBuffer>(device, bufferSize)) {}

// Defined here because Logger and SecureBuffer are complete types in this file, which their smart
// pointers need in order to delete them.
TrustStore::~TrustStore() = default;

// The temporary object only gives access to clearAll. What is cleared lies in trustState() and not
// in the object, so the effect outlasts it.
void TrustStore::initGlobals() {
    TrustStore(nullptr).clearAll();
}

void TrustStore::setDownloadMode(unsigned char mode) {
    trustState().downloadMode = mode;
}

unsigned char TrustStore::getDownloadMode() {
    return trustState().downloadMode;
}

void TrustStore::setFreshnessQuery(unsigned char on) {
    trustState().freshnessQuery = on;
}

void TrustStore::setNetworkTimeout(int32_t seconds) {
    trustState().networkTimeout = seconds;
}

// The logger belongs to this object and is created by the first call. Until then logEvent passes a
// null logger on to logEngineLine.
void TrustStore::setLogLevel(unsigned char level) {
    if (!logger)
        logger = std::make_unique<Logger>();
    logger->setLevel(level);
}

void TrustStore::dropLogger() {
    logger.reset();
}

// Replaces the buffer instead of clearing it, so the object is back to a fresh one of bufferSize,
// whatever earlier loads did to the old one.
void TrustStore::resetBuffer() {
    buffer = std::make_unique<SecureBuffer>(device, bufferSize);
}

void TrustStore::resetResult() {
    status = -1;
    revocationReason = 0;
    thisUpdate.reset();
    nextUpdate.reset();
    expiredCertsDate.reset();
    revocationDate.reset();
    invalidityDate.reset();
}

// The CA mutex is released before the CRL mutex is taken, so the two are not held together here.
// Each slot lock is taken inside the CRL mutex; code that needs both should keep that order.
void TrustStore::clearAll() {
    TrustStoreState& state = trustState();
    {
        MutexHold hold(state.caMutex);
        state.caList.clear();
    }
    MutexHold hold(state.crlMutex);
    for (CrlCacheEntry& slot : state.slots) {
        SlotHold slotHold(slot.lock);
        // Only the slot's data is replaced. The slot and its lock stay in place, as the lock is
        // held at this moment.
        slot.data = CrlSlotData();
    }
    // Still under the CRL mutex, so that the count and the emptied slots change together for
    // others who take it.
    state.crlCount = 0;
}

void TrustStore::logEvent(int level, int code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logEngineLine(logger.get(), level, code, format, arguments);
    va_end(arguments);
}

void TrustStore::logInfo(int code) {
    EngineInfo info = engineInfo(code);
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands. Message 4677 is different: its text is itself the format and takes the entry
    // count.
    logEvent(info.level, code, "%s", info.text);
}

void TrustStore::logStatus(int code) {
    logEvent(3, code, "%s", engineMessage(code));
}

// ---- The list file ------------------------------------------------------------------------------

unsigned char TrustStore::loadCaList(const char* path) {
    logInfo(4643);
    Buffer file;
    if (!loadFileNoFollow(&file, path)) {
        logStatus(5150);
        return 0;
    }
    TrustStoreState& state = trustState();
    uint32_t n = 0;
    // Entries are gathered in a local table, so parsing needs no lock and the shared list is
    // touched only by the final move.
    std::vector<CaListEntry> table;
    bool whole = file.readSetHeader(&n) == 1;
    // The position is now just past the SET header, so adding the content length gives the end of
    // the set. With a 4-byte header and 300 bytes of content, end is 304. After a failed header
    // read the value is not used, since whole is false.
    uint32_t end = file.getPosition() + n;
    // Reading also stops at maxCaEntries. Entries beyond that are left unread and the ones
    // gathered so far are still installed.
    while (whole && file.getPosition() < end && table.size() < size_t(maxCaEntries)) {
        CaListEntry entry;
        whole = readCaEntry(&file, &entry);
        if (whole)
            table.push_back(std::move(entry));
    }
    MutexHold hold(state.caMutex);
    // A damaged file leaves the list as it was: nothing half read is ever installed.
    if (whole)
        state.caList = std::move(table);
    else
        logStatus(5150);
    logInfo(4654);
    logEvent(6, 4677, engineInfo(4677).text, int(state.caList.size()));
    return 255;
}

unsigned char TrustStore::saveCaList(const char* path) {
    logInfo(4688);
    TrustStoreState& state = trustState();
    buffer->clear();
    {
        // Held over both passes, because the lengths computed in the first must still fit the list
        // written in the second.
        MutexHold hold(state.caMutex);
        uint32_t content = 0;
        // Lengths come before contents in this encoding, so everything is measured first. Two
        // entries with contents of 100 and 200 bytes take 102 and 203 bytes with their headers, so
        // the set's content is 305 and the whole file 309.
        for (const CaListEntry& entry : state.caList)
            content += buffer->sequenceEncodedLength(caEntryContentLength(buffer.get(), entry));
        buffer->reserve(buffer->setEncodedLength(content));
        buffer->writeSetHeader(content);
        for (const CaListEntry& entry : state.caList) {
            buffer->writeSequenceHeader(caEntryContentLength(buffer.get(), entry));
            // A missing URI is written as NULL, not left out, so readCaEntry still finds the
            // subject in second place.
            if (entry.uri)
                buffer->writeOctetStringChars(entry.uri->data(), uint32_t(entry.uri->size()));
            else
                buffer->writeNull();
            buffer->writeOctetStringChars(entry.subject.data(), uint32_t(entry.subject.size()));
            entry.certificates->encode(buffer.get());
        }
    }
    unsigned char saved;
    {
        // A separate mutex keeps saves from overlapping. The CA mutex is already released, so
        // lookups need not wait for the disk.
        MutexHold hold(state.caFileMutex);
        saved = saveFileNoFollow(buffer.get(), path);
    }
    if (saved)
        logInfo(4689);
    else
        logStatus(5153);
    return saved;
}

// ---- Entering certificates ----------------------------------------------------------------------

unsigned char TrustStore::addCaCertificate(const Certificate* certificate) {
    // Takes no lock itself; the loaders here reach it through addFromBuffer with the CA mutex
    // held.
    if (!certificate || !certificate->peekTbsCertificate())
        return 0;
    TrustStoreState& state = trustState();
    const std::string subject = dnText(certificate->peekTbsCertificate()->peekSubject());
    const std::optional<std::string> uri = uriOfCertificate(certificate);
    CaListEntry* found = nullptr;
    for (CaListEntry& entry : state.caList) {
        // A certificate without a URI joins the first entry with its subject, whatever URI that
        // entry has. One with a URI needs both to match: given an entry with URI A and subject X,
        // a certificate with URI B and subject X gets an entry of its own. Case is ignored in both
        // comparisons.
        bool sameUri = !uri || (entry.uri && equalsNoCase(*entry.uri, *uri));
        if (sameUri && equalsNoCase(entry.subject, subject)) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        // The limit applies to new entries only; a certificate that matches an existing entry is
        // still added to a full list.
        if (state.caList.size() >= size_t(maxCaEntries))
            return 0;
        state.caList.push_back({uri, subject, std::make_unique<Certificates>()});
        // Fetched after push_back, which may move the entries and make earlier pointers into the
        // list invalid.
        found = &state.caList.back();
        logEvent(5, 4675, "%s", subject.c_str());
    }
    // The list keeps a copy, so the caller's certificate may be a local variable, as it is in
    // addFromBuffer.
    found->certificates->addCopy(certificate);
    return 255;
}

// Decodes the buffer as a certificate and enters it (CA-list mutex held by the caller).
unsigned char TrustStore::addFromBuffer() {
    // Decoding starts at the current position, which a loader or an earlier decode may have moved.
    buffer->setPosition(0);
    Certificate certificate;
    if (certificate.decodeWithTbsDigest(buffer.get()) != 1)
        return 0;
    // This only adds a log line; the certificate is entered either way.
    if (!certificate.hasCanonicalKeyEncoding())
        logStatus(5222);
    return addCaCertificate(&certificate);
}

unsigned char TrustStore::addCaCertificateFile(const char* path) {
    logInfo(4723);
    TrustStoreState& state = trustState();
    bool read = buffer->loadFile(path);
    Certificate probe;
    buffer->setPosition(0);
    // The probe finds out the file's form: if the raw bytes do not decode as a certificate, the
    // file is loaded again as PEM. The probe itself is then dropped, and addFromBuffer decodes the
    // buffer anew under the lock.
    if (read && probe.decodeWithTbsDigest(buffer.get()) != 1)
        read = buffer->loadPemFile(path, nullptr);
    unsigned char added = 0;
    if (read) {
        MutexHold hold(state.caMutex);
        added = addFromBuffer();
        if (added) {
            logInfo(4695);
            logEvent(5, 4677, engineInfo(4677).text, int(state.caList.size()));
        }
    }
    if (!added)
        logStatus(5195);
    return added;
}

unsigned char TrustStore::readPemCertificates(const char* path, bool replace) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logStatus(replace ? 5192 : 5195);
        return 0;
    }
    // Owns the descriptor, not memory: the deleter closes fd on every way out of the method.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    logInfo(replace ? 4678 : 4723);
    TrustStoreState& state = trustState();
    // Held until the last certificate is in, so lookups from other threads wait and do not see a
    // list that is partly filled.
    MutexHold hold(state.caMutex);
    if (replace)
        state.caList.clear();
    // Each round puts the next PEM block in the buffer, until none is left. A block that cannot be
    // entered ends the load, and the certificates entered before it stay in the list.
    while (buffer->readPemFdBytewise(fd, nullptr)) {
        if (!addFromBuffer()) {
            logStatus(5195);
            if (replace)
                logStatus(5192);
            return 0;
        }
    }
    logInfo(replace ? 4681 : 4695);
    logEvent(6, 4677, engineInfo(4677).text, int(state.caList.size()));
    return 255;
}

unsigned char TrustStore::addCertificateFile(const char* path) {
    return readPemCertificates(path, false);
}

unsigned char TrustStore::replaceWithCertificateFile(const char* path) {
    return readPemCertificates(path, true);
}

// ---- Trusted lists ------------------------------------------------------------------------------

// Every service certificate of every provider (CA-list mutex held); false at the first provider
// or service that lacks an element of the list's structure, or whose certificate does not decode.
bool TrustStore::walkTrustedList(XmlDocument* document) {
    if (!document->goToRoot() || !document->findElement("TrustServiceProviderList") ||
        !document->findDescendant("TrustServiceProvider"))
        return false;
    do {
        // The searches below move the document's position down into the provider. Saving it here
        // and restoring it after the services lets findNext go on from the provider itself. The
        // inner loop does the same for each service. A false return leaves positions pushed, so
        // the document should not be walked further after one.
        document->pushPosition();
        if (!document->findDescendant("TSPServices") || !document->findDescendant("TSPService"))
            return false;
        do {
            document->pushPosition();
            if (!document->findDescendant("ServiceInformation") ||
                !document->findDescendant("ServiceDigitalIdentity"))
                return false;
            // The text comes from the XML side and must go back through freeText, not delete.
            std::unique_ptr<char, void (*)(char*)> text(
                document->getDescendantText("X509Certificate"), XmlDocument::freeText);
            uint32_t n = 0;
            // Missing text and text that fails to decode both end up as a null pointer, so one
            // test covers them.
            std::unique_ptr<unsigned char[]> der(text ? base64DecodeText(text.get(), &n) : nullptr);
            if (!der)
                return false;
            buffer->assign(der.get(), n);
            if (!addFromBuffer())
                return false;
            document->popPosition();
        } while (document->findNext("TSPService"));
        document->popPosition();
    } while (document->findNext("TrustServiceProvider"));
    return true;
}

unsigned char TrustStore::readTrustedList(const char* path, bool replace) {
    XmlDocument document(nullptr);
    // Parsing comes before the lock and before the clearing, so a file that is not readable XML
    // leaves the list as it was.
    if (!document.parseFile(path)) {
        logStatus(replace ? 5192 : 5195);
        return 0;
    }
    logInfo(replace ? 4678 : 4723);
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    if (replace)
        state.caList.clear();
    if (!walkTrustedList(&document)) {
        logStatus(replace ? 5192 : 5195);
        return 0;
    }
    logInfo(replace ? 4681 : 4695);
    logEvent(6, 4677, engineInfo(4677).text, int(state.caList.size()));
    return 255;
}

unsigned char TrustStore::addTrustedListFile(const char* path) {
    return readTrustedList(path, false);
}

unsigned char TrustStore::replaceWithTrustedListFile(const char* path) {
    return readTrustedList(path, true);
}

// ---- Lookups ------------------------------------------------------------------------------------

int TrustStore::findCaEntry(const Name* name) {
    // Uses the same dnText form that addCaCertificate stored, so the strings can be compared.
    // Several entries may share a subject under different URIs; the lowest index is returned. The
    // lock ends with the call, so the index holds only while the list is unchanged.
    const std::string text = dnText(name);
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    for (size_t i = 0; i < state.caList.size(); ++i)
        if (equalsNoCase(state.caList[i].subject, text))
            return int(i);
    return -1;
}

Certificate* TrustStore::getCaCertificate(int entry, int index) {
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    // The negative test comes first because the cast to size_t would turn -1 into a huge number.
    if (entry < 0 || size_t(entry) >= state.caList.size())
        return nullptr;
    return state.caList[size_t(entry)].certificates->getCopy(index);
}

int TrustStore::getCaCount() {
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    return int(state.caList.size());
}

int TrustStore::getCaCertificateCount(int entry) {
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    if (entry < 0 || size_t(entry) >= state.caList.size())
        return 0;
    return state.caList[size_t(entry)].certificates->getCount();
}

std::optional<std::string> TrustStore::getCaUri(int entry) {
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    if (entry < 0 || size_t(entry) >= state.caList.size())
        return std::nullopt;
    // Returned by value, so the result stays usable once the lock is gone. The caller gets nullopt
    // both for an index out of range and for an entry without a URI.
    return state.caList[size_t(entry)].uri;
}

std::string TrustStore::getCaSubject(int entry) {
    TrustStoreState& state = trustState();
    MutexHold hold(state.caMutex);
    if (entry < 0 || size_t(entry) >= state.caList.size())
        return {};
    return state.caList[size_t(entry)].subject;
}

unsigned char TrustStore::isTrustedIssuer(const unsigned char* bytes, uint32_t length) {
    buffer->assign(bytes, length);
    Certificate certificate;
    if (!bytes || certificate.decodeWithTbsDigest(buffer.get()) != 1)
        return 0;
    // Looks up the certificate's issuer, not its subject: 255 means that some entry's subject
    // equals that name. The signature plays no part in this test. findCaEntry takes the CA mutex
    // itself, so none is taken here.
    return findCaEntry(certificate.peekTbsCertificate()->peekIssuer()) >= 0 ? 255 : 0;
}
