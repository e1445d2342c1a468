// The service object's part that talks to the time-stamping web service: three form posts
// answered by plain text, the last reply kept, and the SHA-1 of the last file digested, which the
// stamp requests send.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <vector>

class CssmLayer {
public:
    // The code of "Errore marca temporale!": no reply, or a refusal.
    static constexpr int markFailed = 24;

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
};
