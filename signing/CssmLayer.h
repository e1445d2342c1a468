// The application's service object for the work that needs no token: the Italian texts of the
// services' integer codes, the SHA-1 of files, the check and unpacking of signed envelopes, the
// signers' certificates of an envelope for display, the .m7m envelopes, the copy of extracted
// content, and the time-stamping web service: three form posts answered by plain text, the last
// reply kept, and the SHA-1 of the last file digested, which the stamp requests send.
#pragma once

#include <array>
#include <ctime>
#include <map>
#include <string>
#include <vector>

class CssmLayer {
public:
    // The code of "Errore marca temporale!": no reply, or a refusal.
    static constexpr int markFailed = 24;
    // Codes of the files: unreadable, not written, unreadable envelope, origin not copied.
    static constexpr int fileUnreadable = 5;
    static constexpr int fileNotWritten = 19;
    static constexpr int envelopeUnreadable = 21;
    static constexpr int originNotCopied = 25;
    // Codes of a file's stamp: the file not digested, no accepted stamp, the .m7m not written.
    static constexpr int stampNotDigested = 26;
    static constexpr int stampNotReceived = 27;
    static constexpr int stampNotWritten = 28;

    // Logs "CssmLayer initialize".
    CssmLayer();

    // The message of each code, keyed by the code in decimal.
    static const std::map<std::string, std::string>& errorMessages();
    // The cryptographic service of the digests, set up once per process; 0.
    int attach();

    // Checks the signature of a DER PKCS#7 envelope (not the signer's chain) and writes its content
    // to the content path: 0 with verified() telling the verdict, 5 for a file that cannot be
    // opened, 21 for an envelope that cannot be read.
    int verify(const char* envelope, const char* content);
    int verified() const { return verifiedFlag; }
    // The signers of the envelope in order, their certificates (DER) and names: 0, 5 or 21.
    int getCertificateInfo(const char* envelope);
    int signersNum() const { return int(signers.size()); }
    std::vector<std::vector<unsigned char>> pemData() const;
    // Empty beyond the signers.
    std::vector<unsigned char> certificateAtIndex(size_t index) const;
    std::string subjectCN(size_t index) const;
    std::string issuerCN(size_t index) const;
    std::string subject(size_t index) const;
    std::string issuer(size_t index) const;
    // The pieces of the subject's commonName split at "/", and the subject's "/O=" and "/C=".
    std::string cognomeSoggetto(size_t index) const;
    std::string nomeSoggetto(size_t index) const;
    std::string organizzazione(size_t index) const;
    std::string paese(size_t index) const;

    // The .m7m envelope of the signed envelope and temporalMark: 0, 5 (the envelope unreadable) or
    // 19. Unpacked: the envelope's bytes to the envelope path and the time-stamp part into
    // temporalMark: 0, 5 or 21 (not two parts under the header's boundary).
    int MIMEPack(const char* envelope, const char* m7m);
    int MIMEUnpack(const char* m7m, const char* envelope);
    // A copy of the source that replaces the destination once complete: 0, or 25 (a folder as
    // destination, or a failed copy).
    int saveOriginAtPath(const char* destination, const char* source);

    // Stamps the SHA-1 of the file through the configured service (tsaServiceUrl) and packs the
    // reply into the .m7m envelope with the file itself (onlyStamp) or with the signed envelope
    // that tempFilep7mOfFile names for it. A reply is packed only when it holds a token of the
    // service for exactly that digest. 0, 26, 27 (no reply, a refusal or a reply that does not
    // hold), or 28 with nothing written.
    int marcaturaTemporaleFile(const char* file, const char* m7m, const std::string& user,
                               const std::string& password, bool onlyStamp);
    // The private temporary folder's "sefiraTempMarca.<extension of the path>.p7m".
    static std::string tempFilep7mOfFile(const std::string& path);

    // The SHA-1 of the whole file into digestData; 0, or 5 with error() set to "Err%u".
    int digest(const char* path);
    // digestData as 40 lower-case hex digits.
    std::string digest() const;

    // "HASH-MARCA" for the last file's digest / for the hash text: 0 when a reply came that holds
    // no "ERRNO", else 24. The reply replaces temporalMark and temporalMarkData.
    int writeTemporalMark(const std::string& url, const std::string& user,
                          const std::string& password);
    int writeTemporalMarkForCadesT(const std::string& url, const std::string& hash,
                                   const std::string& user, const std::string& password);
    // "CONTA-MARCA": what follows the first "DESCR = " up to the next one or the end, the whole
    // reply without one, or the Italian notice when no reply came.
    std::string verifyTemporalMark(const std::string& url, const std::string& user,
                                   const std::string& password);
    // "VERIFICAHASH-ESITO" of the last file's digest and temporalMark, with the account of the
    // setting NEXA_TSA_VERIFY_USER: 2 without a reply, 1 when it has no "UTCTime=", else 0 with
    // markDate and (when "SN=" is followed by 8 characters) markSerialNumber set.
    int verificaHash(const std::string& url);
    // The 14 digits YYYYMMDDhhmmss read as UTC; -1 when the text is not that.
    static time_t utc2Date(const std::string& text);

    const std::string& temporalMark() const { return mark; }
    void setTemporalMark(const std::string& text) { mark = text; }
    const std::vector<unsigned char>& temporalMarkData() const { return markData; }
    void setTemporalMarkData(const std::vector<unsigned char>& bytes) { markData = bytes; }
    time_t markDate() const { return date; }
    const std::string& markSerialNumber() const { return serial; }
    const std::string& error() const { return errorText; }

private:
    struct Signer {
        std::vector<unsigned char> der;
        std::string subjectCN, issuerCN, subject, issuer;
    };
    const Signer* signerAt(size_t index) const;

    // Posts the body; true with the reply kept as temporalMark when one came.
    bool request(const std::string& url, std::string body);
    int hashMark(const std::string& url, const std::string& hash, const std::string& user,
                 const std::string& password);

    std::array<unsigned char, 20> digestData{};
    std::string mark;
    std::vector<unsigned char> markData;
    time_t date = 0;
    std::string serial;
    std::string errorText;
    std::vector<Signer> signers;
    int verifiedFlag = 0;
};
