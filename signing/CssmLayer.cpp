/*
 * Digests files with SHA-1 and trades form posts with a time-stamping service whose plain-text
 * replies decide the results. The posts go through request, which stores a received reply in mark
 * and keeps the earlier one when none comes; hashMark also copies it into markData. Stamping a
 * file runs in a fixed order: digest into digestData, post its hex text, check the reply against
 * that digest, then pack mark into the .m7m. verificaHash needs a digest and a stamp already in
 * place, and its reply then takes the stamp's place in mark.
 */
#include "CssmLayer.h"

#include "digests.h"
#include "formPost.h"
#include "serviceFolders.h"
#include "timeStampReply.h"
#include "tsaSettings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

constexpr const char* descrMarker = "DESCR = ";
constexpr const char* utcMarker = "UTCTime=";
constexpr const char* serialMarker = "SN=";
constexpr size_t serialLength = 8;
constexpr const char* sha1Oid = "1.3.14.3.2.26";

}  // namespace

CssmLayer::CssmLayer() {
    printf("CssmLayer initialize\n");
}

// digestData changes only once all 20 bytes are there, so a failed call leaves the digest of an
// earlier file; look at the result before sending it.
int CssmLayer::digest(const char* path) {
    openSslStart();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!path || !digestFile(path, EVP_sha1(), value, &n, nullptr) || n != digestData.size()) {
        errorText = "Err5";
        return 5;
    }
    std::copy(value, value + n, digestData.begin());
    return 0;
}

std::string CssmLayer::digest() const {
    return hexText(digestData.data(), digestData.size());
}

bool CssmLayer::request(const std::string& url, std::string body) {
    if (url.empty()) {
        printf("error %s\n", "servizio di marcatura non configurato");
        return false;
    }
    const FormReply reply = postForm(url, &body);
    if (!reply.received) {
        printf("error %s\n", reply.failure.c_str());
        return false;
    }
    mark = reply.body;
    return true;
}

int CssmLayer::hashMark(const std::string& url, const std::string& hash, const std::string& user,
                        const std::string& password) {
    const bool replied =
        request(url, formField("fTIPO", "HASH-MARCA") + "&" + formField("fUSER", user) + "&" +
                         formField("fPSW", password) + "&" + formField("fHASH", hash) + "&" +
                         formField("fSERIAL_NUMBER", "0"));
    if (!replied)
        return markFailed;
    // Copied before the search for ERRNO, so a refusal also replaces the earlier stamp in both
    // forms.
    markData.assign(mark.begin(), mark.end());
    return mark.find("ERRNO") == std::string::npos ? 0 : markFailed;
}

int CssmLayer::writeTemporalMark(const std::string& url, const std::string& user,
                                 const std::string& password) {
    const int result = hashMark(url, digest(), user, password);
    if (result == 0)
        printf("marca temp %s\n", mark.c_str());
    return result;
}

int CssmLayer::writeTemporalMarkForCadesT(const std::string& url, const std::string& hash,
                                          const std::string& user, const std::string& password) {
    return hashMark(url, hash, user, password);
}

std::string CssmLayer::verifyTemporalMark(const std::string& url, const std::string& user,
                                          const std::string& password) {
    if (!request(url, formField("fTIPO", "CONTA-MARCA") + "&" + formField("fUSER", user) + "&" +
                          formField("fPSW", password)))
        return "Impossibile recuperare le informazioni relative alla marcatura temporale!";
    const size_t first = mark.find(descrMarker);
    if (first == std::string::npos)
        return mark;
    // In "DESCR = A DESCR = B" the text starts at 8 and the next marker at 10, so "A " comes back.
    const size_t from = first + std::string(descrMarker).size();
    const size_t next = mark.find(descrMarker, from);
    return mark.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

int CssmLayer::verificaHash(const std::string& url) {
    if (!request(url, formField("fTIPO", "VERIFICAHASH-ESITO") + "&" +
                          formField("fUSER", tsaVerifyUser()) + "&" + formField("fHASH", digest()) +
                          "&" + formField("fSERIAL_NUMBER", "0") + "&" + formField("fMARCA", mark)))
        return 2;
    printf("Ecco cosa torna dal server Corvane: %s\n", mark.c_str());
    const size_t utc = mark.find(utcMarker);
    if (utc == std::string::npos)
        return 1;
    const size_t from = utc + std::string(utcMarker).size();
    const size_t zulu = mark.find('Z', from);
    // Without a Z the whole rest of the reply goes to utc2Date; unless that is exactly 14 digits,
    // date becomes -1 while the result is still 0.
    date = utc2Date(mark.substr(from, zulu == std::string::npos ? std::string::npos : zulu - from));
    const size_t sn = mark.find(serialMarker);
    // The marker was found, so sn + 3 is within the reply and the subtraction cannot wrap. With
    // fewer than eight characters left, serial keeps its earlier value.
    if (sn != std::string::npos && mark.size() - sn - 3 >= serialLength)
        serial = mark.substr(sn + 3, serialLength);
    return 0;
}

time_t CssmLayer::utc2Date(const std::string& text) {
    if (text.size() != 14 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    // struct tm counts years from 1900 and months from 0: 19700102000000 gives tm_year 70, tm_mon
    // 0, tm_mday 2 and the result 86400. timegm reads the fields as UTC, where mktime would apply
    // the local zone.
    struct tm t = {};
    auto number = [&text](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    t.tm_year = number(0, 4) - 1900;
    t.tm_mon = number(4, 2) - 1;
    t.tm_mday = number(6, 2);
    t.tm_hour = number(8, 2);
    t.tm_min = number(10, 2);
    t.tm_sec = number(12, 2);
    return timegm(&t);
}

int CssmLayer::marcaturaTemporaleFile(const char* file, const char* m7m, const std::string& user,
                                      const std::string& password, bool onlyStamp) {
    if (!file || !m7m || digest(file) != 0)
        return stampNotDigested;
    if (writeTemporalMark(tsaServiceUrl(), user, password) != 0)
        return stampNotReceived;
    std::vector<unsigned char> token;
    // Compares the reply with the digest just sent, and does so before MIMEPack, so a rejected
    // reply is not packed.
    if (checkTimeStampReply(markData.data(), markData.size(), sha1Oid, digestData.data(),
                            digestData.size(), &token) != ReplyCheck::accepted) {
        printf("marcaturaTemporaleFile: risposta di marcatura rifiutata\n");
        return stampNotReceived;
    }
    const std::string envelope = onlyStamp ? std::string(file) : tempFilep7mOfFile(file);
    if (MIMEPack(envelope.c_str(), m7m) != 0)
        return stampNotWritten;
    return mark.empty() ? stampNotReceived : 0;
}

// Only the extension of the path counts: report.pdf gives sefiraTempMarca.pdf.p7m, and a path
// without one gives two dots in a row. The folder's text is joined as it stands, with no separator
// added.
std::string CssmLayer::tempFilep7mOfFile(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    const std::string name = serviceTemporaryFolder() + "sefiraTempMarca." + extension + ".p7m";
    printf("tempFilep7m :%s\n", name.c_str());
    return name;
}
