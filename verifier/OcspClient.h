// Asks an OCSP responder whether one certificate is revoked: an unsigned request with a SHA-1
// CertID and a nonce, posted over HTTP; the answer's status, type, signer, CertID, nonce and dates
// checked before its certificate status is believed.
//
// checkCertificate gives 255 for revoked, else 0; the status code says which: -1 good, 5219 good
// or revoked but out of date (nextUpdate past, or an answer without nonce or nextUpdate older than
// the maximum age), 5214 any failure (the specific code logged at level 7). Only an answer that
// passed every check is ever reported good.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BasicOCSPResponse;
class BigInteger;
class Certificate;
class CertID;
class CrlID;
class CryptoDevice;
class Logger;
class SecureBuffer;
class Semaphore;
class SingleResponse;
class Time;

class OcspClient {
public:
    static constexpr uint32_t bufferSize = 4096;
    static constexpr uint32_t nonceLength = 32;
    static constexpr const char* nonceOid = "1.3.6.1.5.5.7.48.1.2";

    explicit OcspClient(CryptoDevice* device);
    // The semaphore is held around every use of the device.
    OcspClient(CryptoDevice* device, Semaphore* semaphore);
    OcspClient(const OcspClient&) = delete;
    OcspClient& operator=(const OcspClient&) = delete;
    ~OcspClient();

    void reset();
    void setLogLevel(unsigned char level);
    void dropLogger();
    // Class-wide: the HTTP time-out (15 s), how far ahead a thisUpdate may lie (300 s), and how old
    // an answer without nonce and nextUpdate may be (3600 s).
    static void setTimeout(long seconds);
    static void setLeeway(long seconds);
    static void setMaxAge(long seconds);

    unsigned char checkCertificate(const char* url, const Certificate* issuer,
                                   const BigInteger& serial);
    // The request's CertID for the issuer and serial (SHA-1 of the issuer's name and key).
    std::unique_ptr<CertID> makeCertId(const Certificate* issuer, const BigInteger& serial);
    // 255 when the response is signed by the issuer, or by a responder certificate the issuer
    // signed for OCSP signing that is valid now.
    unsigned char verifyResponse(BasicOCSPResponse* response, const Certificate* issuer);

    int getStatusCode() const { return status; }
    unsigned char getRevocationReason() const { return revocationReason; }
    // New copies (delete by the caller), null when absent.
    Time* getThisUpdate() const;
    Time* getNextUpdate() const;
    Time* getProducedAt() const;
    Time* getRevocationTime() const;
    Time* getInvalidityDate() const;
    CrlID* getCrlId() const;

private:
    unsigned char fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logEvent(int level, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    std::unique_ptr<BasicOCSPResponse> post(const char* url, const CertID& id,
                                            const std::string& nonce, unsigned char* failed);
    unsigned char readAnswer(const BasicOCSPResponse& response, const CertID& id,
                             const std::string& nonce);
    bool checkDates(const SingleResponse& single, bool nonced);
    unsigned char readStatus(const SingleResponse& single);
    bool digest(const unsigned char* bytes, uint32_t n, std::string* out);
    unsigned char verifyWith(BasicOCSPResponse* response, const Certificate* signer);

    std::unique_ptr<Logger> logger;
    CryptoDevice* device;
    Semaphore* semaphore;
    std::unique_ptr<SecureBuffer> buffer;
    int status = -1;
    unsigned char revocationReason = 0;
    std::unique_ptr<Time> thisUpdate;
    std::unique_ptr<Time> nextUpdate;
    std::unique_ptr<Time> producedAt;
    std::unique_ptr<Time> revocationTime;
    std::unique_ptr<Time> invalidityDate;
    std::unique_ptr<CrlID> crlId;
};
