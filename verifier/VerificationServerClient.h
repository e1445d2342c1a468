// Certificate-status checks handed to a remote verification server: one XML request and one XML
// reply per TCP connection, each a 4-byte big-endian length and the document. The server's error
// code and the CRL and OCSP dates it used are copied into the verification report.
//
// Every failure of an exchange (no connection, a broken frame, a reply without a usable
// "errorCode", a malformed date) counts as the server being unreachable: status 5174, the message
// logged and written into the report with status KO, result 0.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Logger;
class Socket;
class Time;
class XmlDocument;

class VerificationServerClient {
public:
    static constexpr int defaultPort = 8500;
    static constexpr long defaultTimeout = 60;
    // Status code of an answer without remark.
    static constexpr int noError = -1;

    VerificationServerClient();
    VerificationServerClient(const VerificationServerClient&) = delete;
    VerificationServerClient& operator=(const VerificationServerClient&) = delete;
    ~VerificationServerClient();

    // Seconds each wait on the server may take, from the next exchange on.
    static void setTimeout(long seconds);
    // A logger of that threshold (replacing one made before); dropLogger removes it.
    void setLogLevel(unsigned char level);
    void dropLogger();
    // The report written into at its current node (not owned); null writes nothing.
    void setReport(XmlDocument* document) { report = document; }

    void setCheckCrl(unsigned char on) { checkCrl = on; }
    void setCheckCaCrl(unsigned char on) { checkCaCrl = on; }
    void setCheckOcsp(unsigned char on) { checkOcsp = on; }
    void setCheckValidity(unsigned char on) { checkValidity = on; }
    void setExpiredCrlIsError(unsigned char on) { expiredCrlIsError = on; }
    // At most 127 characters are kept; null leaves no host.
    void setHost(const char* host);
    void setPort(int number) { port = number; }

    // -1, or the code of the last exchange (5174 unreachable, 5156 expired CRL, the server's).
    int getStatusCode() const { return statusCode; }
    // Copies (the caller deletes them), null when absent.
    Time* getRevocationDate() const;
    Time* getExpiredCertsOnCrlDate() const;

    // Asks for the server's release and CRL download mode, written on the report's current node;
    // 255 or 0.
    unsigned char hello();
    // Sends the certificate's text (Base64 of its DER) for checking; the time-stamp flag marks the
    // certificate of a time-stamping authority. 255 when the server answered 0, 5127, 5128 or
    // 5161 (the status code says which), else 0.
    unsigned char checkCertificate(const char* certificate, unsigned char timeStamp);

private:
    // Sends the request and receives the reply on a fresh connection; false when any step fails.
    bool exchange(XmlDocument* request, XmlDocument* reply);
    unsigned char unreachable();
    unsigned char serverFailure(int code, const char* message);

    char host[128] = {};
    int port = defaultPort;
    int statusCode = noError;
    unsigned char checkCrl = 255;
    unsigned char checkCaCrl = 255;
    unsigned char checkOcsp = 255;
    unsigned char checkValidity = 255;
    unsigned char expiredCrlIsError = 255;
    std::unique_ptr<Time> revocationDate;
    std::unique_ptr<Time> expiredCertsOnCrlDate;
    std::unique_ptr<Buffer> work;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<Logger> logger;
    XmlDocument* report = nullptr;
};
