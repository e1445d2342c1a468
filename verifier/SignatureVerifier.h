// Verifies one signed file for the engine: detects its type, walks the signed data (PKCS#7 and
// CMS levels, nested envelopes), digests the document, finds every signer's certificate, checks
// the signed attributes, the signature value and the certificate's status at the verification
// time, and writes the verification report.
//
// Verdicts are decided whether or not a report is built: a signer is OK only when every check
// passed; the status code keeps the first failure of a file until the next file.
#pragma once

#include "CertificateValidator.h"
#include "PdfSignatureScanner.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AlgorithmIdentifier;
class Attributes;
class Buffer;
class Certificate;
class ContentInfo;
class CryptoDevice;
class Logger;
class DigestInfo;
class Name;
class Time;
class TimeStampTokenEvidence;
class TrustStore;
class VerificationServerClient;
class XmlDocument;

class SignatureVerifier {
public:
    // File types of detectFileType.
    enum FileType : int {
        unreadable = 0,
        timeStampResponse = 1,
        pkcs7 = 2,
        timeStampToken = 3,
        m7m = 4,
        xml = 5,
        pdf = 6,
        timeStampedData = 7,
        cms = 8,
        unknown = 255
    };
    static constexpr int maxCertificates = 200;
    static constexpr int maxDigests = 39;
    static constexpr int maxCounterSignatureDepth = 8;

    SignatureVerifier(CryptoDevice* device, TrustStore* store);
    SignatureVerifier(const SignatureVerifier&) = delete;
    SignatureVerifier& operator=(const SignatureVerifier&) = delete;
    ~SignatureVerifier();

    int getStatus() const { return status; }
    void setReport(XmlDocument* document) { report = document; }
    void setRemoteMode(unsigned char on) { remoteMode = on; }
    void setCrlCheckSigners(unsigned char on) { crlCheckSigners = on; }
    void setCrlCheckTimeStamps(unsigned char on) { crlCheckTimeStamps = on; }
    void setCaCrlCheck(unsigned char on) { caCrlCheck = on; }
    void setOcspCheck(unsigned char on) { ocspCheck = on; }
    // Envelope parts extracted from M7M and TSD files are written as Base64 text.
    void setExtractBase64(unsigned char on) { extractBase64 = on; }
    void setValidityCheck(unsigned char on) { validityCheck = on; }
    void setExpiredCrlIsError(unsigned char on) { expiredCrlIsError = on; }
    void setSha1July2011Mode(unsigned char mode) { sha1July2011Mode = mode; }
    void setNestedSignatureMode(unsigned char mode) { nestedSignatureMode = mode; }
    // Time-stamp tokens signed with SHA-1 after 30 August 2010 fail (5225) while on.
    void setSha1August2010Check(unsigned char on) { sha1August2010Check = on; }
    // A time-stamp token must then identify its signer by an ESS signing-certificate attribute.
    void setSigningCertificateCheck(unsigned char on) { signingCertificateCheck = on; }
    // Log lines of the verifier, its validator, the trust store, the OCSP client and the server
    // client, at most of that level; dropLoggers silences them all.
    void setLogLevel(unsigned char level);
    void dropLoggers();
    // The client of the remote verification server that checks certificates in remote mode.
    VerificationServerClient& serverClient() { return *server; }
    void setSkipList(std::vector<std::string> names);
    // Accepted only before now; otherwise refused (false) and the current time is used.
    bool setVerificationDate(const Time* date);

    // Whether a signer (not a counter-signer or time-stamp) of the last file whose signature and
    // certificate passed used this certificate (DER).
    bool signedBy(const std::vector<unsigned char>& certificate) const;

    static int detectFileType(const char* path);
    // Verifies a file; detached: a separate document (or null), extraction: where the signed
    // content is written (null or empty: nowhere). 1 when the file was processed (its signers
    // may still be KO), 0 when it could not be.
    int verifyFile(const char* path, const char* detached, const char* extraction);
    // An M7M file: the envelope judged at the time of the time-stamp over it, when that verified.
    int verifyM7mFile(const char* path, const char* extraction);
    // An envelope and a separate time-stamp reply over its bytes, judged like an M7M file.
    int verifyPkcs7WithTimeStampResponse(const char* path, const char* reply,
                                         const char* extraction);
    // RFC 5544 time-stamped data; detached: the document when it is not inside (or null).
    int verifyTsdFile(const char* path, const char* detached, const char* extraction);
    // A PDF file: every signature, newest first; extraction + "-EXTRACTED.pdf" receives the
    // revision before the first signature.
    int verifyPdfFile(const char* path, const char* extraction);
    // An XML file: every W3C XML signature in it, with its XAdES properties.
    int verifyXmlFile(const char* path);
    // Largest file a Reference may name beside the XML file (64 MiB by default).
    static void setXmlReferenceLimit(uint32_t bytes);
    // True when the file decodes as a time-stamp reply holding a token.
    static bool isTimeStampReply(const char* path);

private:
    struct Signer;
    struct Level;
    struct DocumentDigest;
    // Bytes held elsewhere that a signature covers, read in place.
    struct Span {
        const unsigned char* data;
        uint32_t length;
    };
    using Spans = std::vector<Span>;

    int verifySignedFile(const char* path, const char* detached, const char* extraction, int type);
    bool loadInput(const char* path);
    int verifyChain(const char* extraction);
    bool readLevel(ContentInfo* info, Level* level);
    bool verifyLevel(Level* level, const Spans& parts);
    bool computeDigests(const Level& level, const Spans& parts);
    DigestInfo* digestSpans(const Spans& parts);
    const DigestInfo* findDigest(const AlgorithmIdentifier* algorithm, int* code) const;
    int findCertificate(const Level& level, const Signer& signer) const;
    unsigned char verifySigner(const Level& level, const Signer& signer,
                               const unsigned char* parent, uint32_t parentLength, int depth);
    unsigned char judgeSigner(const Level& level, const Signer& signer, int entry,
                              const unsigned char* parent, uint32_t parentLength,
                              bool* cadesCompliant);
    unsigned char checkSignedAttributes(const Signer& signer, const Certificate* certificate,
                                        bool counterSigner, std::unique_ptr<DigestInfo>* digest,
                                        bool* cadesCompliant);
    // What a certificate check found that the signer is judged on at its time.
    struct CertificateFinding;
    unsigned char checkCertificateStatus(const Certificate* certificate,
                                         CertificateFinding* finding);
    unsigned char checkCertificateRemote(const Certificate* certificate,
                                         CertificateFinding* finding);
    // The rules of time-stamping authorities: no SHA-1 after August 2010, the ESS attribute when
    // asked; false with the status set.
    bool tokenRulesPass(const Signer& signer, const Time* notBefore);
    // The codes of a time-stamping authority's certificate for the signer's ones.
    int ownCode(int code) const;
    void logEvent(int level, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The file's closing log line: every signature verified (4622) or not (5203).
    void logSummary(bool allOk);
    unsigned char verifyCounterSignatures(const Level& level, const Signer& signer, int depth);
    // Every signature time-stamp of the signer must verify; the earliest genTime of them becomes
    // the signer's time. 255 when all verified (or there are none).
    unsigned char verifySignatureTimeStamps(const Signer& signer);
    // A token whose message imprint must be the digest of the covered bytes.
    // periodCheck: the token's legal validity period is judged too (time-stamp files, the first
    // token of time-stamped data given a detached document).
    unsigned char verifyTimeStampToken(const unsigned char* covered, uint32_t coveredLength,
                                       const unsigned char* token, uint32_t length,
                                       bool periodCheck = false);
    // The legal validity period of a verified token: 0, 5210 (expired) or 5211 (none).
    int tokenPeriodRule(const Time* genTime);
    // A time-stamp response (.tsr) or token (.tst) file over the detached document.
    int verifyTimeStampFile(const char* path, const char* detached, int type);
    int sha1Rule(const Certificate* certificate) const;
    int timeRule(const Certificate* certificate, int code) const;
    int envelopeRule(const Certificate* certificate) const;
    std::unique_ptr<Time> verificationTime() const;
    int verifyEnvelopeWithTimeStamp(const char* extraction, bool envelopeIsText,
                                    const std::vector<unsigned char>& envelope,
                                    const std::vector<unsigned char>& stamp);
    // Each token of the chain over what it covers; the first one's genTime when it verified.
    unsigned char verifyTsdChain(const TimeStampTokenEvidence* chain,
                                 const std::vector<unsigned char>& covered,
                                 std::unique_ptr<Time>* firstTime, bool periodCheck);
    // The content: a signed envelope judged at the first genTime, else written to extraction.
    int verifyTsdContent(const char* path, const std::vector<unsigned char>& data,
                         std::unique_ptr<Time> firstTime, const char* extraction,
                         XmlDocument* stampReport);
    void verifyPdfSignatures(const PdfSignatureScanner& scanner);
    void verifyPdfRsaSha1Signature(const PdfSignatureScanner::Signature& s, const Spans& spans);
    class XmlVerification;
    // A signer without an envelope (an XML signer over the digest of its SignedInfo, a PDF's
    // raw RSA signature) judged like a CMS signer; the caller has reported the certificate and
    // decided the CAdES compliance.
    unsigned char judgeRawSigner(const Certificate* certificate, const char* digestOid,
                                 const char* signatureOid, const DigestInfo* digest,
                                 const std::vector<unsigned char>& signature, bool cadesCompliant);
    void reportCertificate(const Certificate* certificate);
    // The SHA-1 of the spans; false when the device has none.
    bool sha1Of(const Spans& parts, std::vector<unsigned char>* out);
    // The envelope bytes a token covers: as stored or, for Base64 text, decoded when only that
    // matches the token's imprint.
    std::vector<unsigned char> stampedBytes(const std::vector<unsigned char>& token,
                                            const std::vector<unsigned char>& envelope,
                                            bool envelopeIsText) const;
    bool writeContent(const std::string& name, const unsigned char* data, uint32_t length,
                      const char* attribute);
    // An envelope part of an M7M or TSD file written beside the extracted content: as the bytes
    // stand or as Base64 text in lines of 64 characters ended by CR LF; never onto the verified
    // file itself. A failure is only logged.
    void writePart(const char* path, const std::string& name, const unsigned char* data,
                   uint32_t length, bool asBase64, const char* attribute);
    // Sets the status (first failure of the file is kept) and writes the KO epilogue.
    void fail(int code);
    void failText(int code, const char* text);

    CryptoDevice* device;
    TrustStore* store;
    CertificateValidator validator;
    std::unique_ptr<VerificationServerClient> server;
    std::unique_ptr<Logger> logger;
    XmlDocument* report = nullptr;
    int status = -1;
    unsigned char remoteMode = 0;
    unsigned char crlCheckSigners = 255;
    unsigned char crlCheckTimeStamps = 255;
    unsigned char caCrlCheck = 255;
    unsigned char ocspCheck = 0;
    unsigned char extractBase64 = 0;
    unsigned char validityCheck = 255;
    unsigned char expiredCrlIsError = 255;
    unsigned char sha1July2011Mode = 2;
    unsigned char nestedSignatureMode = 1;
    unsigned char sha1August2010Check = 255;
    unsigned char signingCertificateCheck = 0;
    std::unique_ptr<Time> verificationDate;
    // An adbe.pkcs7.detached PDF signature is being judged: its signers need no CAdES envelope.
    bool pdfPkcs7Signature = false;
    // An XML signer is being judged: its certificate is reported and its compliance decided.
    bool xmlSignature = false;
    // The /M of the PDF signature being judged, reported with its signers.
    std::string pdfSigningTime;
    // The proven time of the signer being judged (its earliest verified signature time-stamp).
    std::unique_ptr<Time> signatureTime;
    // Set while a time-stamping authority's signer info is judged, at its token's genTime.
    const Time* tokenTime = nullptr;
    std::unique_ptr<Buffer> input;
    std::vector<unsigned char> document;
    // The detached document as spans of a file held by the caller (a PDF's signed ranges); used
    // instead of document when not empty.
    Spans documentSpans;
    std::vector<DocumentDigest> digests;
    // The certificates of the last file's signers judged good, DER.
    std::vector<std::vector<unsigned char>> signedByCertificates;
};
