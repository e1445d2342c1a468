// Decides whether a certificate chains to the trusted-CA list of the trust store: every CA on the
// path may certify, is correctly signed and (when asked) not revoked; the certificate itself is
// correctly signed, allowed for the caller's use, not revoked and inside its validity period.
//
// A check answers 255 (passed; the status may still carry a finding the caller judges at its
// verification time: 5127 expired now, 5128 revoked, 5161 suspended) or 0 (failed; the status
// says why). A revocation check that is switched on passes only on an answer: full CRL cover of
// the certificate's distribution points, else the check fails (5137 or the trust store's code).
// CA findings (revoked, expired) are kept for the caller, who fails a signer whose CA was revoked
// or had expired at or before the verification time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Certificate;
class Logger;
class OcspClient;
class CryptoDevice;
class SubjectPublicKeyInfo;
class Time;
class TrustStore;

class CertificateValidator {
public:
    static constexpr unsigned char signerMask = 0x40;
    static constexpr unsigned char timeStampMask = 0x80;
    static constexpr unsigned char caMask = 0x04;
    static constexpr int maxPathDepth = 16;
    static constexpr int dateSlots = 8;

    CertificateValidator(CryptoDevice* device, TrustStore* store);
    CertificateValidator(const CertificateValidator&) = delete;
    CertificateValidator& operator=(const CertificateValidator&) = delete;
    ~CertificateValidator();

    void setCrlCheck(unsigned char on) { crlCheck = on; }
    void setCaCrlCheck(unsigned char on) { caCrlCheck = on; }
    void setValidityCheck(unsigned char on) { validityCheck = on; }
    // OCSP is asked first (the certificate's authority information access); a certificate
    // without a good or revoked answer falls back to its CRLs, or fails without any.
    void setOcspCheck(unsigned char on) { ocspCheck = on; }
    // Logs of the validator, the trust store and the OCSP client at most of that level.
    void setLogLevel(unsigned char level);
    void dropLoggers();
    // 1 CRL, 2 OCSP: where the last check's dates and revocation came from.
    int getRevocationSource() const { return revocationSource; }
    // Names (whole DN texts) whose certificates' CRL distribution points are not followed.
    void setSkipList(std::vector<std::string> names) { skipList = std::move(names); }

    // Reads the certificate's own issuer, serial, validity and extensions. requiredOid: an
    // extended key usage the certificate must list (null: none).
    unsigned char checkCertificate(const Certificate* certificate, unsigned char mask,
                                   const char* requiredOid);
    // The key usage and extended key usage rule alone: 255/0, status 5129 or 5187.
    unsigned char checkKeyUsage(const Certificate* certificate, unsigned char mask,
                                const char* requiredOid);

    int getStatus() const { return status; }
    void setStatusIfUnset(int code) {
        if (status == -1)
            status = code;
    }
    int getRevocationReason() const;
    // New copies (delete by the caller) or null.
    Time* getRevocationDate() const;
    Time* getInvalidityDate() const;
    Time* getThisUpdate() const;
    Time* getNextUpdate() const;
    Time* getExpiredCertsOnCrl() const;
    // The notAfter of the certificate found expired now.
    Time* getExpiryDate() const;
    // The earliest revocation date of a CA of the path found revoked; null when none.
    Time* getCaRevocationDate() const;
    // The earliest notAfter of a CA of the path; a CA not yet valid gives its notBefore in
    // getCaNotYetValid.
    Time* getCaNotAfter() const;
    Time* getCaNotBefore() const;

private:
    // The issuer's public key when its path is good; null with the status set.
    std::unique_ptr<SubjectPublicKeyInfo> checkCaPath(int entry, int index, int depth);
    unsigned char runCheck(const Certificate* certificate, unsigned char mask,
                           const char* requiredOid);
    unsigned char verifyWith(const Certificate* certificate, const SubjectPublicKeyInfo* key);
    // Revocation of a certificate whose issuer is CA entry, index: OCSP first when on, then its
    // CRLs. 255 answered (revoked tells which), 0 unanswered (status set).
    unsigned char checkRevocation(const Certificate* certificate, int entry, int index,
                                  bool* revoked);
    // Revocation of the certificate through its CRL distribution points, CA entry caEntry;
    // 255 not revoked and fully covered, 0 otherwise (status set). revoked tells which.
    unsigned char checkCrls(const Certificate* certificate, int caEntry, bool* revoked);
    // 255 when a responder answered (good or revoked: *revoked tells), 0 with *error set otherwise.
    unsigned char askOcsp(const Certificate* certificate, int entry, int index, bool* revoked,
                          int* error);
    bool skipped(const Certificate* certificate) const;
    // The failure's code and message at level 3, after the issuer's name at level 5.
    void logFailure(const Certificate* certificate);
    void recordDates();
    void clearDates();

    CryptoDevice* device;
    TrustStore* store;
    unsigned char crlCheck = 255;
    unsigned char caCrlCheck = 255;
    unsigned char validityCheck = 255;
    unsigned char ocspCheck = 0;
    int revocationSource = 1;
    int status = -1;
    std::unique_ptr<OcspClient> ocsp;
    std::unique_ptr<Logger> logger;
    std::vector<std::string> skipList;
    std::unique_ptr<Time> expiryDate;
    std::unique_ptr<Time> caRevocationDate;
    std::unique_ptr<Time> caNotAfter;
    std::unique_ptr<Time> caNotBefore;
    std::unique_ptr<Time> thisUpdate[dateSlots];
    std::unique_ptr<Time> nextUpdate[dateSlots];
    std::unique_ptr<Time> expiredCertsOnCrl[dateSlots];
    int usedDates = 0;
    int revocationReason = 0;
    std::unique_ptr<Time> revocationDate;
    std::unique_ptr<Time> invalidityDate;
};
