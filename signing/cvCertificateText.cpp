// The certificate listing, the reduction of printed certificates, the subject text, UTF-8 reading
// and the module, slot and token report.
#include "cvCertificateText.h"

#include "TokenSession.h"
#include "certificates.h"
#include "cvCrypto.h"
#include "digests.h"
#include "opensslPointers.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns PKCS#11 objects and OpenSSL output into plain text. A listing runs from an object search
// on the token through DER decoding and OpenSSL's printer into cvParseCertText, which picks fields
// by their printed headings. A subject name is copied into the caller's area as UTF-8 and then
// reduced in place by the same decoder the stream reader uses. The token functions share
// tokenSession() and its lastError, so the module must be initialised before they run; the text
// reduction, UTF-8 and ID conversions touch no shared state.
constexpr size_t idCapacity = 64;
constexpr size_t labelCapacity = 64;

// The text from pos up to the next newline or the end.
std::string lineAt(const std::string& text, size_t pos) {
    const size_t end = text.find('\n', pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The text from pos up to the next "X509v3" after it; without one, up to the fallback marker
// when given and present, else to the end.
std::string blockAt(const std::string& text, size_t pos, const char* fallback = nullptr) {
    // Starts one past pos because a block may itself begin with an "X509v3" heading, which would
    // otherwise end the block at once and leave it empty.
    size_t end = text.find("X509v3", pos + 1);
    if (end == std::string::npos && fallback)
        end = text.find(fallback, pos + 1);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The line without its last character (a printed "GMT" keeps "GM").
std::string validityLine(const std::string& text, size_t pos) {
    std::string line = lineAt(text, pos);
    if (!line.empty())
        line.pop_back();
    return "Validity " + line + "\n";
}

// Copies the fields in a fixed order, whatever their order in the print, and skips those whose
// heading is missing. The headings are matched literally, so a change in the printed wording drops
// a field without any error.
std::string collectFields(const std::string& text) {
    std::string kept;
    size_t pos = text.find("Issuer:");
    if (pos != std::string::npos)
        kept += lineAt(text, pos) + "\n";
    size_t notBefore = std::string::npos;
    const size_t validity = text.find("Validity");
    if (validity != std::string::npos) {
        notBefore = text.find("Not Before:", validity);
        if (notBefore != std::string::npos)
            kept += validityLine(text, notBefore);
    }
    // Continues from the "Not Before:" found above so that both dates come from the same validity
    // block; without one the search covers the whole text.
    pos = text.find("Not After", notBefore == std::string::npos ? 0 : notBefore);
    if (pos != std::string::npos)
        kept += validityLine(text, pos);
    pos = text.find("Subject:");
    if (pos != std::string::npos)
        kept += lineAt(text, pos) + "\n";
    pos = text.find("X509v3 Authority Key Identifier:");
    if (pos != std::string::npos) {
        const size_t keyId = text.find("keyid:", pos);
        if (keyId != std::string::npos)
            kept += "Authority Key Identifier: " + cvReplaceAll(blockAt(text, keyId), "keyid:", "");
    }
    // The "X509v3 " prefix is part of each pattern so that the search for the plain key usage
    // cannot stop inside "X509v3 Extended Key Usage:".
    for (const char* field :
         {"X509v3 Key Usage:", "X509v3 CRL Distribution Points", "X509v3 Extended Key Usage:"}) {
        pos = text.find(field);
        if (pos != std::string::npos)
            kept += blockAt(text, pos) + "\n";
    }
    // When this is the last extension no further "X509v3" follows, and the fallback marker keeps
    // the signature bytes out. The print also names the algorithm near its top, but blockAt looks
    // only after pos.
    pos = text.find("X509v3 Subject Key Identifier:");
    if (pos != std::string::npos)
        kept += blockAt(text, pos, "Signature Algorithm") + "\n";
    return kept;
}

// The order matters: once runs of blanks are single, an indented line starts with exactly one
// blank, so "\n \n" finds blank lines and "\n " strips the indentation. Empty lines go last
// because the earlier steps can create them.
std::string tidy(std::string text) {
    text = cvReplaceAll(std::move(text), "X509v3 ", "");
    // One pass roughly halves a run of blanks, as cvReplaceAll does not look back at what it
    // wrote: 5 blanks become 3, then 2, then 1. Twenty passes cover runs up to 2^20; the ten
    // newline passes below cover runs up to 1024.
    for (int i = 0; i < 20; ++i)
        text = cvReplaceAll(std::move(text), "  ", " ");
    text = cvReplaceAll(std::move(text), "\n \n", "\n");
    text = cvReplaceAll(std::move(text), "\n ", "\n");
    for (int i = 0; i < 10; ++i)
        text = cvReplaceAll(std::move(text), "\n\n", "\n");
    return text;
}

// OpenSSL's default printed form of the certificate, reduced.
bool printedCertificate(X509* certificate, std::string* text) {
    BioChainPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return failWith(cvErrMemoryStream, false);
    if (X509_print_ex(bio.get(), certificate, 0, 0) != 1 || BIO_write(bio.get(), "\n", 1) != 1)
        return failWith(cvErrMemoryStream, false);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // A memory BIO's data has no terminating NUL and belongs to the BIO, so it is copied by length
    // before being parsed as a C string.
    std::string printed(data, size_t(n));
    cvParseCertText(printed.data());
    // The reduction shortens the characters in place but not the string's size; assigning from
    // c_str() cuts the result at the new NUL.
    text->assign(printed.c_str());
    return true;
}

// The result is true in every case, so a caller recognises a failed read by the empty field and
// not by the return value.
bool readCertificateObject(CK_OBJECT_HANDLE object, TokenCertificate* certificate) {
    AttributeArea id(CKA_ID, idCapacity);
    AttributeArea label(CKA_LABEL, labelCapacity);
    AttributeArea value(CKA_VALUE, certificateValueCapacity);
    // One call each: a field the module cannot give stays empty without losing the others.
    for (AttributeArea* area : {&id, &label, &value})
        if (readAttributes(object, {area}) != CKR_OK)
            area->attribute.ulValueLen = 0;
    certificate->id.assign(id.data(), id.data() + id.size());
    certificate->label.assign(reinterpret_cast<const char*>(label.data()), label.size());
    certificate->value.assign(value.data(), value.data() + value.size());
    return true;
}

// Graphic ASCII only: blanks would be lost when a reader trims the printed ID.
bool isPrintable(const std::vector<unsigned char>& bytes) {
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(),
                                         [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// Must accept exactly the texts that ckaIdFromText reads as hex, or an ID printed as its bytes
// would be read back as something else.
bool looksHex(const std::string& text) {
    return text.size() > 2 && text.size() % 2 == 0 && text.compare(0, 2, "0x") == 0 &&
           std::all_of(text.begin() + 2, text.end(),
                       [](unsigned char c) { return std::isxdigit(c); });
}

// The minimum code point and lead-byte range of each sequence shape.
struct Utf8Row {
    int length;
    long low, high;
    unsigned char leadLow, leadHigh, secondLow, secondHigh;
};
// The second-byte ranges exclude overlong forms after 0xE0 and 0xF0 and values above 0x10FFFF
// after 0xF4. There is no separate row for 0xED, so ED A0 80 (0xD800, a surrogate) falls in the
// third row and passes.
constexpr Utf8Row utf8Rows[] = {
    {2, 0x80, 0x7FF, 0xC2, 0xDF, 0x80, 0xBF},      {3, 0x800, 0xFFF, 0xE0, 0xE0, 0xA0, 0xBF},
    {3, 0x1000, 0xFFFF, 0xE1, 0xEF, 0x80, 0xBF},   {4, 0x10000, 0x3FFFF, 0xF0, 0xF0, 0x90, 0xBF},
    {4, 0x40000, 0xFFFFF, 0xF1, 0xF3, 0x80, 0xBF}, {4, 0x100000, 0x10FFFF, 0xF4, 0xF4, 0x80, 0x8F},
};

// Judges by the high bits alone. 0 means the byte cannot start a sequence: a continuation byte
// (0x80-0xBF) or 0xF8 and above. Leads such as 0xC0 or 0xF5 still get a length here and are
// refused later by the code point and row checks.
int sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// All conditions must hold in one row. C1 81 has the shape of a two-byte sequence but gives 0x41,
// below that row's minimum of 0x80, so it is refused as overlong.
bool inRows(int length, long code, unsigned char lead, unsigned char second) {
    return std::any_of(std::begin(utf8Rows), std::end(utf8Rows), [&](const Utf8Row& r) {
        return r.length == length && code >= r.low && code <= r.high && lead >= r.leadLow &&
               lead <= r.leadHigh && second >= r.secondLow && second <= r.secondHigh;
    });
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// One sequence after its lead byte (-1 for the end of the input); next() gives each continuation
// byte, or -1 when the sequence ends early.
template <class Next>
int decodeSequence(long* codePoint, int lead, int* length, Next next) {
    // The end of the input counts as a successful read of code point -1, so callers must test the
    // code point as well as the result.
    if (lead == -1) {
        *codePoint = -1;
        *length = 1;
        return 0;
    }
    const auto first = static_cast<unsigned char>(lead);
    const int n = sequenceLength(first);
    *length = std::max(n, 1);
    if (n == 0)
        return -1;
    if (n == 1) {
        *codePoint = first;
        return 0;
    }
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    long code = first & (0x7F >> n);
    int second = 0;
    for (int i = 0; i < n - 1; ++i) {
        const int c = next();
        // The length counts the bytes accepted so far, lead included: E2 82 followed by the end
        // gives 2. The code point is left unchanged.
        if (c < 0) {
            *length = i + 1;
            return -1;
        }
        // The second byte is kept whole because the row check needs its full value, not just its
        // six payload bits.
        if (i == 0)
            second = c;
        code = (code << 6) | (c & 0x3F);
    }
    *codePoint = code;
    if (code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF)
        return -1;
    return inRows(n, code, first, static_cast<unsigned char>(second)) ? 0 : -1;
}

// Appends a formatted line to the report; false when the area is full.
class Report {
public:
    // Zeroing the whole area makes the text NUL-terminated even when no line is ever added. The
    // size must be at least 1 for that.
    Report(char* out, size_t size) : out(out), size(size) { std::memset(out, 0, size); }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (used + 1 >= size)
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(out + used, size - used, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it wrote, so the sum is capped. With
        // size 10 and used 6, a line of 8 characters stores 3 and used becomes 9; later lines are
        // then dropped by the test at the top. A negative result adds nothing.
        used = std::min(size - 1, used + size_t(std::max(n, 0)));
    }

private:
    char* out;
    size_t size;
    size_t used = 0;
};

constexpr const char* pad = "            > ";

// A blank-padded field of the module as stored, NUL-terminated.
template <size_t N>
std::string field(const CK_UTF8CHAR (&bytes)[N]) {
    // PKCS#11 pads these fields with blanks and ends them with no NUL, so printing one directly
    // with %s would run on into the next member.
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

void libraryBlock(Report& r, const CK_INFO& info) {
    r.line("Library Information:\n");
    r.line("%sCryptoki Version:    %d.%d\n", pad, info.cryptokiVersion.major,
           info.cryptokiVersion.minor);
    r.line("%sManufacturer Id:     %s\n", pad, field(info.manufacturerID).c_str());
    r.line("%sFlags:               %04lX\n", pad, info.flags);
    r.line("%sLibrary Description: %s\n", pad, field(info.libraryDescription).c_str());
    r.line("%sLibrary Version:     %d.%d\n", pad, info.libraryVersion.major,
           info.libraryVersion.minor);
}

void slotBlock(Report& r, CK_SLOT_ID slot, const CK_SLOT_INFO& info) {
    r.line("Slot Information for slot %lu:\n", slot);
    r.line("%sSlot Description:    %s\n", pad, field(info.slotDescription).c_str());
    r.line("%sManufacturer Id:     %s\n", pad, field(info.manufacturerID).c_str());
    // A flag that is not set prints as an empty text, but its separating blank stays.
    r.line("%sFlags:               %s %s %s\n", pad,
           info.flags & CKF_TOKEN_PRESENT ? "CKF_TOKEN_PRESENT" : "",
           info.flags & CKF_REMOVABLE_DEVICE ? "CKF_REMOVABLE_DEVICE" : "",
           info.flags & CKF_HW_SLOT ? "CKF_HW_SLOT" : "");
    r.line("%sHardware Version:    %d.%d\n", pad, info.hardwareVersion.major,
           info.hardwareVersion.minor);
    r.line("%sFirmware Version:    %d.%d\n", pad, info.firmwareVersion.major,
           info.firmwareVersion.minor);
}

std::string tokenFlags(CK_FLAGS flags) {
    static const std::pair<CK_FLAGS, const char*> names[] = {
        {CKF_RNG, "CKF_RNG "},
        {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED "},
        {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED "},
        {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED "},
        {0x00000010UL, "CKF_EXCLUSIVE_EXISTS "},
        {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED "},
        {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN "},
        {0x00000080UL, "CKF_SUPPORTS_PARALLEL "},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH "},
        {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS "},
    };
    std::string text;
    // Names appear in table order, each with its own trailing blank, so no separator logic is
    // needed; with no known flag set the text is empty.
    for (const auto& [flag, name] : names)
        if (flags & flag)
            text += name;
    return text;
}

void tokenBlock(Report& r, CK_SLOT_ID slot, const CK_TOKEN_INFO& t) {
    r.line("Token Information for slot %lu:\n", slot);
    r.line("%sLabel:                %s\n", pad, field(t.label).c_str());
    r.line("%sManufacturer Id:      %s\n", pad, field(t.manufacturerID).c_str());
    r.line("%sModel:                %s\n", pad, field(t.model).c_str());
    r.line("%sSerial Number:        %s\n", pad, field(t.serialNumber).c_str());
    r.line("%sFlags:                %s\n", pad, tokenFlags(t.flags).c_str());
    // The counts and sizes are printed just as the module gives them. PKCS#11's
    // CK_UNAVAILABLE_INFORMATION (all bits set) therefore shows as 18446744073709551615 where
    // unsigned long has 64 bits.
    r.line("%sMax sessions:         %lu\n", pad, t.ulMaxSessionCount);
    r.line("%sCurrent sessions:     %lu\n", pad, t.ulSessionCount);
    r.line("%sMax R/W sessions      %lu\n", pad, t.ulMaxRwSessionCount);
    r.line("%sCurrent R/W sessions: %lu\n", pad, t.ulRwSessionCount);
    r.line("%sMax Pin Len:          %lu\n", pad, t.ulMaxPinLen);
    r.line("%sMin Pin Len:          %lu\n", pad, t.ulMinPinLen);
    r.line("%sTotal public memory:  %lu\n", pad, t.ulTotalPublicMemory);
    r.line("%sFree public memory:   %lu\n", pad, t.ulFreePublicMemory);
    r.line("%sTotal private memory: %lu\n", pad, t.ulTotalPrivateMemory);
    r.line("%sFree private memory:  %lu\n", pad, t.ulFreePrivateMemory);
    r.line("%sHardware Version:     %d.%d\n", pad, t.hardwareVersion.major,
           t.hardwareVersion.minor);
    r.line("%sFirmware Version:     %d.%d\n", pad, t.firmwareVersion.major,
           t.firmwareVersion.minor);
}

}  // namespace

std::string cvReplaceAll(std::string text, const std::string& what, const std::string& by) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (what.empty())
        return text;
    // Resuming after the inserted text keeps the loop finite even when by contains what. It also
    // means one call can leave new matches behind: four blanks become two.
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + by.size()))
        text.replace(pos, what.size(), by);
    return text;
}

std::string cvConcat(const std::string& first, const std::string& second) {
    return first + second;
}

uint64_t cvFileSize(const char* path) {
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return 0;
    struct stat status = {};
    // Only a regular file has a size here; a directory or device gives 0, which is also the answer
    // for an empty file.
    const bool known = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    return known ? uint64_t(status.st_size) : 0;
}

void cvParseCertText(char* text) {
    if (!text)
        return;
    // The present length is the only room known to exist, so the reduced text is cut to it; the
    // added "Validity " prefixes could otherwise make a short input grow.
    const size_t room = std::strlen(text);
    const std::string reduced = tidy(collectFields(text));
    const size_t n = std::min(room, reduced.size());
    std::memcpy(text, reduced.data(), n);
    text[n] = '\0';
}

// Keeps printable IDs unambiguous for ckaIdFromText. The four ID bytes "0x41" are printable but
// look like hex, so they are printed as "0x30783431", which reads back as the same four bytes.
std::string ckaIdText(const std::vector<unsigned char>& id) {
    const std::string bytes(id.begin(), id.end());
    if (isPrintable(id) && !looksHex(bytes))
        return bytes;
    return "0x" + hexText(id.data(), id.size());
}

std::vector<unsigned char> ckaIdFromText(const std::string& text) {
    const bool hex =
        text.size() > 2 && text.size() % 2 == 0 && text.compare(0, 2, "0x") == 0 &&
        std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hex)
        return {text.begin(), text.end()};
    std::vector<unsigned char> bytes;
    // Two digits make one byte. The check above has proved an even count and hex digits
    // throughout, so std::stoi cannot throw.
    for (size_t i = 2; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Appends to the vector without clearing it, and a failure midway leaves the certificates read so
// far in it.
bool tokenCertificates(std::vector<TokenCertificate>* certificates) {
    TokenSession& s = tokenSession();
    if (!s.module || !s.functionList) {
        printf("cvFindCertsInfo: hModule == 0\n");
        return failWith(cvErrNotInitialised, false);
    }
    if (!IsTokenPresent(s.slotId)) {
        // Must come before failWith, because cvFinalize clears the last error and would erase the
        // code. After this the session is gone and has to be initialised again.
        cvFinalize();
        printf("cvFindCertsInfo: !IsTokenPresent\n");
        return failWith(cvErrTokenAbsent, false);
    }
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE onlyCertificates[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    ObjectSearch search(onlyCertificates, 1);
    if (search.started() != CKR_OK) {
        printf("cvFindCertsInfo: C_FindObjectsInit, retcode:%lu\n", search.started());
        return failWith(search.started(), false);
    }
    CK_OBJECT_HANDLE object;
    while (search.next(&object)) {
        TokenCertificate certificate;
        readCertificateObject(object, &certificate);
        certificates->push_back(std::move(certificate));
    }
    // next() ends the loop both at the last object and on an error, so the two are told apart
    // here.
    if (search.failure() != CKR_OK) {
        printf("cvFindCertsInfo: C_FindObjects, retcode:%lu\n", search.failure());
        return failWith(search.failure(), false);
    }
    // Ended explicitly, not left to the destructor, so that a failing C_FindObjectsFinal is
    // reported to the caller.
    const CK_RV rv = search.finish();
    if (rv != CKR_OK) {
        printf("cvFindCertsInfo: C_FindObjectsFinal, retcode:%lu\n", rv);
        return failWith(rv, false);
    }
    return true;
}

int cvFindCertsInfo(char* text, size_t* size) {
    tokenSession().lastError = 0;
    if (!text || !size || *size == 0)
        return failWith(cvErrArgument, -1);
    std::vector<TokenCertificate> certificates;
    if (!tokenCertificates(&certificates))
        return -1;
    openSslStart();
    std::string listing;
    int count = 0;
    for (const TokenCertificate& c : certificates) {
        const std::string head = "Label : " + c.label + "\nCKA_ID : " + ckaIdText(c.id) + "\n";
        fputs(head.c_str(), stdout);
        listing += head;
        X509Ptr certificate = certificateFromDer(c.value.data(), c.value.size());
        if (!certificate) {
            printf("cvFindCertsInfo: x509==NULL\n");
            return failWith(cvErrCertificateRead, count);
        }
        std::string printed;
        if (!printedCertificate(certificate.get(), &printed)) {
            printf("cvFindCertsInfo: BIO_new_mem_buf\n");
            return -1;
        }
        listing += printed + "\n";
        ++count;
    }
    // Equality already counts as too long because the NUL needs a byte: 100 characters with *size
    // 100 give 99 and a NUL. A listing that fits sets *size below its old value, which is how the
    // caller tells the cases apart; the count is returned in both.
    if (listing.size() >= *size) {
        std::memcpy(text, listing.data(), *size - 1);
        text[*size - 1] = '\0';
    } else {
        std::memcpy(text, listing.c_str(), listing.size() + 1);
        *size = listing.size();
    }
    return count;
}

int cvCertSubjectText(const unsigned char* certificate, size_t length, char* out, size_t size) {
    tokenSession().lastError = 0;
    if (!certificate || !out || size == 0)
        return failWith(cvErrArgument, -1);
    openSslStart();
    X509Ptr x = certificateFromEither(certificate, length);
    if (!x)
        return failWith(cvErrCertificateRead, -1);
    const std::string name = nameEntryText(X509_get_subject_name(x.get()), NID_commonName);
    if (name.empty())
        return -1;
    // The cut is made in UTF-8 bytes before the conversion and may split a character. With size 3,
    // 61 C3 A9 is cut to 61 C3; the decoder then meets the NUL after C3 and stops, leaving just
    // "a".
    const size_t kept = std::min(size - 1, name.size());
    std::memcpy(out, name.data(), kept);
    out[kept] = '\0';
    size_t textLength = kept;
    cvUtf8ToLatin1(out, &textLength);
    return 0;
}

int cvUtf8Decode(long* codePoint, int lead, const unsigned char* following, int* length) {
    int at = 0;
    return decodeSequence(codePoint, lead, length, [&]() -> int {
        const unsigned char c = following ? following[at] : 0;
        // The position advances only past accepted bytes, so nothing beyond the NUL is read. A
        // null pointer acts like an immediate NUL, so only one-byte sequences decode.
        if (c == 0 || !isContinuation(c))
            return -1;
        ++at;
        return c;
    });
}

int cvUtf8Decode(long* codePoint, std::istream& source, int* length) {
    const int lead = source.get();
    return decodeSequence(codePoint, lead == std::char_traits<char>::eof() ? -1 : lead, length,
                          [&]() -> int {
                              const int c = source.get();
                              if (c == std::char_traits<char>::eof())
                                  return -1;
                              if (!isContinuation(static_cast<unsigned char>(c))) {
                                  // Leaves the byte for the next call, where it may start a new
                                  // sequence; without this a broken sequence would swallow the
                                  // character after it.
                                  source.putback(static_cast<char>(c));
                                  return -1;
                              }
                              return c;
                          });
}

int cvUtf8Encode(long codePoint, unsigned char* out, int* length) {
    if (codePoint < 0) {
        *length = 0;
        return -1;
    }
    static const long limits[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
    // The limits hold the largest value for each length, so out needs room for up to six bytes.
    // 0x20AC is above 0x7FF but not above 0xFFFF and takes three.
    int n = 1;
    while (n < 6 && codePoint > limits[n - 1])
        ++n;
    // Must be worked out before the loop shifts codePoint away. A value that is not well formed is
    // still encoded: 0x110000 writes four bytes and returns -1.
    const bool wellFormed = codePoint <= 0x10FFFF && codePoint != 0xFFFE && codePoint != 0xFFFF;
    static const unsigned char marks[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte backwards, six bits at a time, leaving the top bits for the lead.
    // 0x20AC gives AC, then 82, then the lead 0xE0 | 2, so E2 82 AC.
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    out[0] = static_cast<unsigned char>(marks[n - 1] | codePoint);
    *length = n;
    return wellFormed ? 0 : -1;
}

// Works in place because each sequence shrinks to one byte, so out never passes in. The text needs
// a NUL at or after *length, since the decoder stops there and the final NUL may land on index
// *length.
void cvUtf8ToLatin1(char* text, size_t* length) {
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    size_t in = 0, out = 0;
    while (in < *length && bytes[in] != 0) {
        long code = 0;
        int n = 0;
        // The decoder knows the NUL but not *length, so a sequence that reaches past the given
        // length is refused here.
        if (cvUtf8Decode(&code, bytes[in], bytes + in + 1, &n) != 0 || in + size_t(n) > *length)
            break;
        // Code points above 0xFF lose their high bits: 0x20AC becomes 0xAC, while 0xE9 stays 0xE9.
        bytes[out++] = static_cast<unsigned char>(code & 0xFF);
        in += size_t(n);
    }
    bytes[out] = 0;
    *length = out;
}

int cvGetCardInfo(char* out, size_t size) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!s.functionList || !s.session)
        return failWith(cvErrNotInitialised, -1);
    if (!out || size == 0)
        return failWith(cvErrArgument, -1);
    // Built after the argument checks because its constructor writes to out at once. Each block is
    // added right after its query, so a later failing call leaves the earlier blocks readable.
    Report report(out, size);
    CK_INFO info{};
    CK_RV rv = s.functionList->C_GetInfo(&info);
    if (rv != CKR_OK)
        return failWith(rv, -1);
    libraryBlock(report, info);
    CK_SLOT_INFO slot{};
    rv = s.functionList->C_GetSlotInfo(s.slotId, &slot);
    if (rv != CKR_OK)
        return failWith(rv, -1);
    slotBlock(report, s.slotId, slot);
    CK_TOKEN_INFO token{};
    rv = s.functionList->C_GetTokenInfo(s.slotId, &token);
    if (rv != CKR_OK)
        return failWith(rv, -1);
    // A report cut short by a small area still returns 0.
    tokenBlock(report, s.slotId, token);
    return 0;
}
