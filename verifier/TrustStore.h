// The engine's store of trusted CA certificates and of CRLs.
//
// The trusted-CA list and the CRL cache are process-wide (initGlobals creates them once); every
// TrustStore object works on them and keeps only the result of its own last revocation lookup
// (status code, reason and dates, all owned copies). Operations return 255 or 0 and log their
// failures with the engine's codes; none throws.
//
// Files ("caCertsList", "crlCache") are DER, written and read whole under fcntl locks, created with
// mode 0644 and never reached through a symbolic link. A damaged file leaves the table as it was.
//
// Locks: the CA-list mutex guards the CA table; the CRL-cache mutex guards the slot count and the
// search or reservation of a slot (a slot's url is set at reservation, under it); each slot's
// semaphore guards its CRL while it is fetched, stored or read. The CRL-cache mutex is never held
// while waiting on a slot, except through a whole refresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class AuthorityKeyIdentifier;
class Certificate;
class CertificateList;
class CryptoDevice;
class DistributionPointName;
class GeneralName;
class Logger;
class Name;
class SecureBuffer;
class Semaphore;
class TBSCertList;
class Time;

class TrustStore {
public:
    static constexpr int maxCaEntries = 512;
    static constexpr int maxCrlSlots = 512;
    static constexpr uint32_t bufferSize = 4096;

    // Download modes.
    static constexpr unsigned char modeOncePerSession = 1;
    static constexpr unsigned char modeWhenExpired = 2;
    static constexpr unsigned char modeAlways = 3;
    static constexpr unsigned char modeLocalOnly = 4;

    explicit TrustStore(CryptoDevice* device);
    // Every signature verification through the device is bracketed by wait and post on the lock.
    TrustStore(CryptoDevice* device, Semaphore* deviceLock);
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    // Empties the CA list and the CRL cache; creates the process-wide locks on first use.
    static void initGlobals();
    static void setDownloadMode(unsigned char mode);
    static unsigned char getDownloadMode();
    static void setFreshnessQuery(unsigned char on);
    static void setNetworkTimeout(int32_t seconds);

    void setLogLevel(unsigned char level);
    void dropLogger();
    void resetBuffer();
    void resetResult();
    // Frees every CA entry and every cached CRL.
    void clearAll();

    // ---- Trusted-CA list ------------------------------------------------------------------------

    unsigned char loadCaList(const char* path);
    unsigned char saveCaList(const char* path);
    unsigned char addCaCertificateFile(const char* path);
    unsigned char addCertificateFile(const char* path);
    unsigned char replaceWithCertificateFile(const char* path);
    unsigned char addTrustedListFile(const char* path);
    unsigned char replaceWithTrustedListFile(const char* path);
    // With the CA-list mutex held: 255, or 0 when the list is full.
    unsigned char addCaCertificate(const Certificate* certificate);
    // Index of the first entry whose subject text equals the name's (no case); -1 when none.
    int findCaEntry(const Name* name);
    // A copy (delete by the caller); null when out of range.
    Certificate* getCaCertificate(int entry, int index);
    int getCaCount();
    int getCaCertificateCount(int entry);
    // The entry's URI, nullopt when it has none or is out of range.
    std::optional<std::string> getCaUri(int entry);
    std::string getCaSubject(int entry);
    unsigned char isTrustedIssuer(const unsigned char* bytes, uint32_t length);

    // ---- CRL cache ------------------------------------------------------------------------------

    unsigned char loadCrlCache(const char* path);
    unsigned char saveCrlCache(const char* path);
    unsigned char refreshCrlCache();
    unsigned char fetchDistributionPoint(const DistributionPointName* name);
    unsigned char fetchIntoNewSlot(const char* url, int slot);
    unsigned char fetchIssuingDistributionPoint(const DistributionPointName* name, int slot);
    // The URL-decoded text of a uniformResourceIdentifier; nullopt for any other name.
    static std::optional<std::string> uriOfGeneralName(const GeneralName* name);
    std::unique_ptr<Time> queryCrlModificationTime(const char* url);
    static std::unique_ptr<Time> getExpiredCertsOnCrlDate(const TBSCertList* crl);
    // A UTCTime from an RFC 1123, RFC 850 or asctime date (any case); null when unparsable.
    static std::unique_ptr<Time> parseHttpDate(const char* text);
    static unsigned char isCacheChanged();
    static void clearCacheChanged();
    static int getCrlCount();

    // ---- CRL retrieval and revocation lookup ----------------------------------------------------

    unsigned char fetchCrl(const char* url, int slot);
    std::unique_ptr<CertificateList> downloadCrlHttp(const char* url,
                                                     std::unique_ptr<Time>* modified);
    std::unique_ptr<CertificateList> downloadCrlHttps(const char* url,
                                                      std::unique_ptr<Time>* modified);
    // attributes: attribute[?scope[?filter]] of the URL's query.
    std::unique_ptr<CertificateList> downloadCrlLdap(const char* host, int port, const char* dn,
                                                     const char* attributes,
                                                     std::unique_ptr<Time>* modified);
    unsigned char checkCrl(CertificateList* list, const TBSCertList* body, int* caIndex,
                           int* caCertIndex);
    int findCrlIssuerCertificate(CertificateList* list, int caIndex,
                                 const AuthorityKeyIdentifier* identifier);
    int findIssuerCertificate(Certificate* certificate, int caIndex,
                              const AuthorityKeyIdentifier* identifier);
    static unsigned char matchesAuthorityKeyId(const AuthorityKeyIdentifier* identifier,
                                               const Certificate* certificate);
    // The slot of the newest CRL of the point issued by CA entry caIndex; -1 when none.
    int findCrl(const DistributionPointName* name, int caIndex);
    // 255 when the serial (radix-16 text) is on the CRL; 0 when not or when no CRL (status 5137).
    unsigned char checkRevocation(const DistributionPointName* name, int caIndex,
                                  const char* serialText);

    int getStatus() const { return status; }
    int getRevocationReason() const { return revocationReason; }
    // New copies (delete by the caller), null when absent.
    Time* getThisUpdate() const;
    Time* getNextUpdate() const;
    Time* getRevocationDate() const;
    Time* getInvalidityDate() const;
    Time* getExpiredCertsOnCrl() const;

private:
    // Logs when a logger exists and the level passes its threshold.
    void logEvent(int level, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void logInfo(int code);
    void logStatus(int code);
    // Verifies inside the device lock when there is one.
    template <class Verify>
    unsigned char underDeviceLock(Verify verify);

    unsigned char addDecodedBuffer(const char* what);
    unsigned char readPemCertificates(const char* path, bool replace);
    unsigned char readTrustedList(const char* path, bool replace);
    bool walkTrustedList(class XmlDocument* document);
    unsigned char addFromBuffer();
    bool storeSlotCrl(int slot, std::unique_ptr<TBSCertList> crl, std::unique_ptr<Time> modified);
    bool crlIsUsable(const TBSCertList* body);
    unsigned char fetchWhenDue(const char* url, int slot);
    void followIssuingPoint(int slot);
    void lookUpSerial(int slot, const char* serialText, bool* revoked);
    void logLookup(bool revoked);
    std::unique_ptr<Time> queryHttpLastModified(const char* url);
    std::unique_ptr<Time> queryLdapModifyTimestamp(const char* host, int port, const char* dn);
    static bool splitLdapUrl(const char* url, std::string* host, int* port, std::string* dn,
                             std::string* attributes);
    std::unique_ptr<CertificateList> decodeCrl();

    std::unique_ptr<Logger> logger;
    CryptoDevice* device;
    Semaphore* deviceLock;
    std::unique_ptr<SecureBuffer> buffer;
    int status = -1;
    int revocationReason = 0;
    std::unique_ptr<Time> thisUpdate;
    std::unique_ptr<Time> nextUpdate;
    std::unique_ptr<Time> expiredCertsDate;
    std::unique_ptr<Time> revocationDate;
    std::unique_ptr<Time> invalidityDate;
};
