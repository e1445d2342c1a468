// The service object's work on files: signed envelopes checked and unpacked, signers listed, .m7m
// envelopes written and read, extracted content copied.
#include "CssmLayer.h"

#include "FileReader.h"
#include "ReplacingFile.h"
#include "base64Lines.h"
#include "certificates.h"
#include "digests.h"
#include "opensslPointers.h"
#include "platformCrypto.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace {

using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;

// MIMEPack writes this boundary into the header and the delimiters; MIMEUnpack takes it from the
// header instead, so envelopes with another boundary unpack too.
constexpr const char* boundaryWord = "Sefira";
constexpr size_t oneLineRoom = 1024;

// The DER PKCS#7 of the file: 5 when it cannot be opened, 21 when it does not decode.
int loadPkcs7(const char* path, Pkcs7Ptr* p7) {
    BioChainPtr in(path ? BIO_new_file(path, "rb") : nullptr);
    if (!in)
        return CssmLayer::fileUnreadable;
    p7->reset(d2i_PKCS7_bio(in.get(), nullptr));
    return *p7 ? 0 : CssmLayer::envelopeUnreadable;
}

std::string commonName(X509_NAME* name) {
    return nameEntryText(name, NID_commonName);
}

// Gives OpenSSL's slash form, such as /C=IT/O=Ente/CN=Uno, which afterMarker searches. Text beyond
// 1023 characters is cut, and a failure gives an empty string.
std::string oneLine(X509_NAME* name) {
    char text[oneLineRoom];
    return X509_NAME_oneline(name, text, sizeof text) ? text : "";
}

// The piece of the text split at "/", empty when missing.
std::string piece(const std::string& text, size_t which) {
    // For "A/B/C" and which 1, from moves to 2 and the next slash is at 3, so "B" comes back.
    // Without a further slash the length is a huge number, which substr limits to the end of the
    // text.
    size_t from = 0;
    for (size_t i = 0; i < which; ++i) {
        from = text.find('/', from);
        if (from == std::string::npos)
            return {};
        ++from;
    }
    return text.substr(from, text.find('/', from) - from);
}

// In /C=IT/O=Ente/CN=Uno the marker /O= is at 5, so the value runs from 8 to the slash at 12:
// Ente. A missing marker gives an empty string.
std::string afterMarker(const std::string& text, const char* marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t from = at + std::string(marker).size();
    return text.substr(from, text.find('/', from) - from);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Starts with the delimiter but not with the line end that has to precede it, which the caller
// supplies. The blank line at the end closes the headers, so the body must follow at once.
std::string partHead(const char* type, const std::string& name, const char* description) {
    return "--" + std::string(boundaryWord) + "\r\nContent-Type: " + type +
           "; name=" + quoted(name) +
           "\r\nContent-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=" +
           quoted(name) + "\r\nContent-Description: " + description + "\r\n\r\n";
}

// A part of a multipart text: its header lines and its body.
struct MimePart {
    std::string headers;
    std::string body;
};

// Keeps the length, so a position found in the lowered text also holds in the original. The
// unsigned char parameter matters: tolower is undefined for most negative values.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The end of the header block at from: the position after its blank line, and where it begins.
std::optional<std::pair<size_t, size_t>> headerEnd(const std::string& text, size_t from) {
    // The pair holds the start of the blank line, then the start of the body: "A: b\r\n\r\nbody"
    // gives 4 and 8. The earlier kind of blank line wins, so one of the other kind inside the body
    // does not move the result.
    const size_t crlf = text.find("\r\n\r\n", from);
    const size_t lf = text.find("\n\n", from);
    if (crlf == std::string::npos && lf == std::string::npos)
        return std::nullopt;
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        return std::make_pair(crlf, crlf + 4);
    return std::make_pair(lf, lf + 2);
}

// The boundary parameter of the Content-Type header, quoted or not.
std::string boundaryOf(const std::string& headers) {
    // Only the search ignores case; the value is cut from the original text because delimiters are
    // compared exactly. An unclosed quote gives an empty boundary, which MIMEUnpack refuses.
    const std::string lower = lowered(headers);
    const size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return {};
    size_t from = at + 9;
    if (from < headers.size() && headers[from] == '"') {
        const size_t end = headers.find('"', ++from);
        return end == std::string::npos ? std::string() : headers.substr(from, end - from);
    }
    size_t end = from;
    while (end < headers.size() && !std::isspace(static_cast<unsigned char>(headers[end])) &&
           headers[end] != ';')
        ++end;
    return headers.substr(from, end - from);
}

// The parts between the delimiter lines; the line end before a delimiter belongs to it.
std::vector<MimePart> splitParts(const std::string& text, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    std::vector<MimePart> parts;
    size_t at = text.find(delimiter);
    // A part counts only when another delimiter follows it, so a text cut off inside its last part
    // yields one part fewer. In what MIMEPack writes, the first delimiter opens the envelope, the
    // second the stamp, and --Sefira-- ends the loop.
    while (at != std::string::npos) {
        size_t lineEnd = text.find('\n', at);
        if (text.compare(at + delimiter.size(), 2, "--") == 0 || lineEnd == std::string::npos)
            break;
        size_t next = text.find("\n" + delimiter, lineEnd);
        if (next == std::string::npos)
            break;
        const auto head = headerEnd(text, lineEnd + 1);
        // A blank line beyond the next delimiter belongs to a later part, so this one has no end
        // to its headers and the walk stops.
        if (!head || head->second > next + 1)
            break;
        // next is the line feed before the delimiter. A carriage return in front of it is dropped
        // too, unless it lies before the body's start.
        size_t bodyEnd = next;
        if (bodyEnd > head->second && text[bodyEnd - 1] == '\r')
            --bodyEnd;
        // When the headers' blank line shares its last line feed with the next delimiter,
        // head->second is next + 1, past bodyEnd; the test then gives an empty body instead of a
        // length that wraps.
        parts.push_back({text.substr(lineEnd + 1, head->first - lineEnd - 1),
                         head->second <= bodyEnd ? text.substr(head->second, bodyEnd - head->second)
                                                 : std::string()});
        at = next + 1;
    }
    return parts;
}

// The body decoded by its transfer encoding (binary, 7bit, 8bit or base64).
bool decodedBody(const MimePart& part, std::string* bytes) {
    // The match needs exactly one space after the colon; a body under any other header text passes
    // unchanged.
    if (lowered(part.headers).find("content-transfer-encoding: base64") == std::string::npos) {
        *bytes = part.body;
        return true;
    }
    std::vector<unsigned char> decoded;
    if (!base64FromLines(reinterpret_cast<const unsigned char*>(part.body.data()), part.body.size(),
                         &decoded))
        return false;
    bytes->assign(decoded.begin(), decoded.end());
    return true;
}

bool isFolder(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::map<std::string, std::string>& CssmLayer::errorMessages() {
    // Built on the first call and shared afterwards. The keys are text, so iteration runs in text
    // order, with "10" before "2".
    static const std::map<std::string, std::string> messages = {
        {"1", "Attenzione!\rImpossibile trovare la libreria\r!"},
        {"2",
         "Inizializzazione della smartcard non riuscita!\rProvare a riavviare PCSCD da "
         "Preferenze."},
        {"3", "Errore apertura sessione smartcard!\rProvare a riavviare PCSCD da Preferenze."},
        {"4", "Pin errato!"},
        {"5", "Impossibile leggere il file!"},
        {"6", "Errore inizializzazione ricerca chiave privata!"},
        {"7", "Errore ricerca chiave privata!"},
        {"8", "Errore finalizzazione ricerca chiave privata!"},
        {"9", "Errore inizializzazione firma documento!"},
        {"10", "Errore firma documento! Verificare che il pin sia corretto!"},
        {"11", "Errore di scrittura del file!"},
        {"12", "Errore buffer memoria!"},
        {"13", "Errore X509!"},
        {"14", "Errore Pkcs7!"},
        {"15", "Errore impostazione Pkcs7!"},
        {"16", "Impossibile aggiungere il firmatario!"},
        {"17", "Errore di caricamento del file!"},
        {"18", "Impossibile caricare il documento!"},
        {"19", "Impossibile inizializzare i dati del documento!"},
        {"20", "Impossibile scrivere il documento!"},
        {"21", "Grave Errore lettura!"},
        {"22", "Impossibile Inizializzare pkcs7!"},
        {"23", "Errore ricerca certificato!"},
        {"24", "Errore marca temporale!"},
        {"25", "Errore scrittura file origine!"},
        {"26", "Errore creazione marca temporale!"},
        {"27",
         "Errore scrittura marca temporale! Verificare credenziali e connessione a Internet."},
        {"28", "Errore scrittura finale marca temporale!"},
        {"29", "Hai inserito un pin nullo!"},
        {"30", "Errore di verifica pin!"},
        {"31", "Non hai inserito correttamente il nuovo pin!"},
        {"100", "Errore generico durante la firma digitale!"},
        {"160", "PIN Errato!"},
        {"164", "Pin bloccato!"},
        {"1300", "Identificazione fallita: password errata!"},
    };
    return messages;
}

int CssmLayer::attach() {
    long handle = 0;
    return cspAttach(&handle);
}

int CssmLayer::verify(const char* envelope, const char* content) {
    cssmInit();
    // Cleared before anything can fail, so an early return does not leave the verdict on an
    // earlier envelope.
    verifiedFlag = 0;
    Pkcs7Ptr p7;
    const int loaded = loadPkcs7(envelope, &p7);
    if (loaded != 0)
        return loaded;
    // Opened only after the envelope has decoded, because "wb" empties an existing file.
    BioChainPtr out(content ? BIO_new_file(content, "wb") : nullptr);
    if (!out)
        return fileUnreadable;
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return envelopeUnreadable;
    // Neither certificates nor separate content are passed, so the envelope must hold both.
    // PKCS7_NOVERIFY skips the chain, which is why an empty store will do. The 0 returned below
    // means that the check ran; a bad signature shows only in verified().
    verifiedFlag =
        PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, out.get(), PKCS7_NOVERIFY) == 1;
    return 0;
}

int CssmLayer::getCertificateInfo(const char* envelope) {
    cssmInit();
    signers.clear();
    Pkcs7Ptr p7;
    const int loaded = loadPkcs7(envelope, &p7);
    if (loaded != 0)
        return loaded;
    // The certificate list read below exists only in signed data, so the type has to be tested
    // first.
    if (!PKCS7_type_is_signed(p7.get()))
        return envelopeUnreadable;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    STACK_OF(X509)* certificates = p7->d.sign->cert;
    printf("signersNum: %u\n", unsigned(sk_PKCS7_SIGNER_INFO_num(infos)));
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        PKCS7_ISSUER_AND_SERIAL* ias = sk_PKCS7_SIGNER_INFO_value(infos, i)->issuer_and_serial;
        // The certificate found still belongs to the envelope and is not freed here.
        X509* x = certificates
                      ? X509_find_by_issuer_and_serial(certificates, ias->issuer, ias->serial)
                      : nullptr;
        // A signer whose certificate is not in the envelope still gets an entry, with empty
        // fields, so indexes follow the envelope's order and signersNum() counts it.
        Signer signer;
        if (x) {
            std::string der;
            if (derOf(x, &der))
                signer.der.assign(der.begin(), der.end());
            signer.subject = oneLine(X509_get_subject_name(x));
            signer.issuer = oneLine(X509_get_issuer_name(x));
            signer.subjectCN = commonName(X509_get_subject_name(x));
            signer.issuerCN = commonName(X509_get_issuer_name(x));
        }
        signers.push_back(std::move(signer));
    }
    return 0;
}

// The pointer goes into signers, so it holds only until getCertificateInfo clears the list. It is
// null beyond the end, which the accessors turn into empty values.
const CssmLayer::Signer* CssmLayer::signerAt(size_t index) const {
    return index < signers.size() ? &signers[index] : nullptr;
}

std::vector<std::vector<unsigned char>> CssmLayer::pemData() const {
    std::vector<std::vector<unsigned char>> all;
    for (const Signer& s : signers)
        all.push_back(s.der);
    return all;
}

std::vector<unsigned char> CssmLayer::certificateAtIndex(size_t index) const {
    const Signer* s = signerAt(index);
    return s ? s->der : std::vector<unsigned char>();
}

std::string CssmLayer::subjectCN(size_t index) const {
    const Signer* s = signerAt(index);
    return s ? s->subjectCN : std::string();
}

std::string CssmLayer::issuerCN(size_t index) const {
    const Signer* s = signerAt(index);
    return s ? s->issuerCN : std::string();
}

std::string CssmLayer::subject(size_t index) const {
    const Signer* s = signerAt(index);
    return s ? s->subject : std::string();
}

std::string CssmLayer::issuer(size_t index) const {
    const Signer* s = signerAt(index);
    return s ? s->issuer : std::string();
}

std::string CssmLayer::cognomeSoggetto(size_t index) const {
    return piece(subjectCN(index), 0);
}

// A commonName without a slash counts wholly as the first piece, so this one is then empty.
std::string CssmLayer::nomeSoggetto(size_t index) const {
    return piece(subjectCN(index), 1);
}

std::string CssmLayer::organizzazione(size_t index) const {
    return afterMarker(subject(index), "/O=");
}

std::string CssmLayer::paese(size_t index) const {
    return afterMarker(subject(index), "/C=");
}

// The stamp part is taken from mark as it stands, not from markData, so setting only the latter
// changes nothing in the .m7m.
int CssmLayer::MIMEPack(const char* envelope, const char* m7m) {
    printf("MIMEPack: %s m7m: %s\n", envelope ? envelope : "", m7m ? m7m : "");
    printf("MARCA TEMPORALE: %s\n", mark.c_str());
    FileBytes bytes;
    size_t length = 0;
    if (!envelope || !m7m || readFile(envelope, &bytes, &length) != 0)
        return fileUnreadable;
    const std::string header =
        "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + quoted(boundaryWord) +
        "\r\n\r\n";
    // The leading CRLF belongs to the delimiter, not to the envelope: splitParts takes it off
    // again, so the envelope's bytes come back unchanged.
    const std::string trailer = "\r\n" + partHead("application/timestamp", envelope, "Timestamp") +
                                mark + "\r\n--" + boundaryWord + "--\r\n\r\n";
    const std::string first =
        partHead("application/pkcs7-mime; smime-type=signed-data", envelope, "Signed envelope");
    ReplacingFile out(m7m);
    // The chain stops at the first failure, so commit is reached only after all four writes
    // succeeded.
    if (!out.write(header.data(), header.size()) || !out.write(first.data(), first.size()) ||
        !out.write(bytes.get(), length) || !out.write(trailer.data(), trailer.size()) ||
        !out.commit()) {
        printf("MIMEPack: impossibile scrivere %s\n", m7m);
        return fileNotWritten;
    }
    return 0;
}

int CssmLayer::MIMEUnpack(const char* m7m, const char* envelope) {
    printf("path=%s\n", m7m ? m7m : "");
    FileBytes bytes;
    size_t length = 0;
    if (!m7m || !envelope || readFile(m7m, &bytes, &length) != 0)
        return fileUnreadable;
    const std::string text(reinterpret_cast<const char*>(bytes.get()), length);
    const auto head = headerEnd(text, 0);
    const std::string boundary = head ? boundaryOf(text.substr(0, head->first)) : std::string();
    if (boundary.empty())
        return envelopeUnreadable;
    // A boundary that is not empty implies that head has a value. Dropping the outer header keeps
    // splitParts from matching anything in it; the two characters kept are the end of the blank
    // line, so the first delimiter still follows a line end.
    const std::vector<MimePart> parts = splitParts(text.substr(head->second - 2), boundary);
    if (parts.size() != 2)
        return envelopeUnreadable;
    std::string signedEnvelope, timeStamp;
    // The parts are told apart by position alone, envelope first and stamp second; their
    // Content-Type is not looked at.
    if (!decodedBody(parts[0], &signedEnvelope) || !decodedBody(parts[1], &timeStamp))
        return envelopeUnreadable;
    ReplacingFile out(envelope);
    if (!out.write(signedEnvelope.data(), signedEnvelope.size()) || !out.commit())
        return fileNotWritten;
    // Set only after the envelope is committed, so a failure above leaves the earlier stamp in
    // both mark and markData.
    mark = timeStamp;
    markData.assign(mark.begin(), mark.end());
    printf("temporalMark %s\n", mark.c_str());
    return 0;
}

int CssmLayer::saveOriginAtPath(const char* destination, const char* source) {
    if (!destination || !source || isFolder(destination))
        return originNotCopied;
    FileReader in(source);
    ReplacingFile out(destination);
    if (!in.opened() || !out.good())
        return originNotCopied;
    std::vector<unsigned char> piece(fileReadPiece);
    // An empty source ends at the first read and commits an empty copy. A failed read or write
    // returns before commit, the step that completes the copy.
    for (;;) {
        const ssize_t n = in.read(piece.data(), piece.size());
        if (n < 0)
            return originNotCopied;
        if (n == 0)
            break;
        if (!out.write(piece.data(), size_t(n)))
            return originNotCopied;
    }
    return out.commit() ? 0 : originNotCopied;
}
