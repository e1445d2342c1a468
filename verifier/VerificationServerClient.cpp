/*
 * Sends a certificate to a remote server for checking and turns the XML answer into a status code,
 * report entries and two kept dates. Both hello and checkCertificate build a request, pass it to
 * exchange, which opens and closes the connection, and then read the reply. Failures other than an
 * expired CRL end in serverFailure, whose 0 becomes the caller's result. One table pairs the
 * reply's date elements with rules, and it drives both the check of their form and the copying, in
 * table order.
 */
#include "VerificationServerClient.h"

#include "Buffer.h"
#include "Logger.h"
#include "Socket.h"
#include "Time.h"
#include "VerificationReport.h"
#include "XmlDocument.h"
#include "engineMessages.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int unreachableCode = 5174;
constexpr int expiredCrlCode = 5156;
constexpr uint32_t workSize = 4096;

// One value shared by all clients. The exchange reads it again each time, so a change also reaches
// clients that already exist.
long& serverTimeout() {
    static long seconds = VerificationServerClient::defaultTimeout;
    return seconds;
}

// A text of the reply; the text is freed by the document's allocator.
std::optional<std::string> descendantText(XmlDocument& reply, const char* name) {
    // Each lookup starts at the root, so it does not depend on where the one before left the
    // document's position.
    reply.goToRoot();
    char* text = reply.getDescendantText(name);
    if (!text)
        return std::nullopt;
    std::string value = text;
    XmlDocument::freeText(text);
    return value;
}

bool allDigits(const std::string& text, size_t from, size_t count) {
    // The length is tested first, so the loop stays inside the text and a short text is simply no
    // match.
    if (text.size() < from + count)
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Digits, then "Z" or a sign with four digits, and nothing else.
bool zoneFrom(const std::string& text, size_t at) {
    if (text.size() == at + 1 && text[at] == 'Z')
        return true;
    return text.size() == at + 5 && (text[at] == '+' || text[at] == '-') &&
           allDigits(text, at + 1, 4);
}

// YYMMDDhhmm[ss] and a zone.
bool isUtcTimeText(const std::string& text) {
    // Seconds are optional, so the zone is tried at 10 and then at 12: "2401311200Z" matches at
    // 10, "240131120030+0100" has two more digits and matches at 12.
    return allDigits(text, 0, 10) &&
           (zoneFrom(text, 10) || (allDigits(text, 10, 2) && zoneFrom(text, 12)));
}

// YYYYMMDDhhmmss[.fraction] and a zone.
bool isGeneralizedTimeText(const std::string& text) {
    if (!allDigits(text, 0, 14))
        return false;
    size_t at = 14;
    if (at < text.size() && text[at] == '.') {
        // A dot needs at least one digit after it. For "20240131120000.25Z" two digits are found,
        // so the zone is expected at 14 + 3 = 17.
        const size_t digits = strspn(text.c_str() + at + 1, "0123456789");
        if (digits == 0)
            return false;
        at += 1 + digits;
    }
    return zoneFrom(text, at);
}

// 1 to 8 hexadecimal digits.
bool readHexCode(const std::string& text, int* code) {
    // Checking the characters first keeps out the signs, blanks and "0x" that strtoul would
    // accept, and eight digits always fit 32 bits. "1407" gives 5127; "FFFFFFFF" gives -1, which
    // checkCertificate refuses.
    if (text.empty() || text.size() > 8 ||
        strspn(text.c_str(), "0123456789abcdefABCDEF") != text.size())
        return false;
    *code = int(uint32_t(strtoul(text.c_str(), nullptr, 16)));
    return true;
}

// Goes through the seconds, so a date read as GeneralizedTime is written in the UTC form; the
// array from getText is freed here.
std::string utcTextOf(const Time& time) {
    Time utc;
    utc.setUtcTime(time.getSeconds());
    std::unique_ptr<char[]> text(utc.getText());
    return text.get();
}

// The rule is used twice: readsAsDate picks the form a text must have, and checkCertificate picks
// the conversion and the date to fill. A new rule has to be handled in both places.
enum class DateRule {
    Copied,                     // the text as received
    GeneralizedAsUtc,           // a GeneralizedTime, written back as UTCTime
    UtcIntoRevocation,          // as received, and read as UTCTime into the revocation date
    GeneralizedIntoRevocation,  // into the revocation date, written as UTCTime
    GeneralizedIntoExpired,     // as received, and read as GeneralizedTime into the other date
};

struct ReplyDate {
    const char* element;
    DateRule rule;
};

// The order in which the reply's dates are copied: a later date replaces an earlier one.
constexpr ReplyDate replyDates[] = {
    {"crlThisUpdate", DateRule::Copied},
    {"crlExpired", DateRule::Copied},
    {"caCertRevoked", DateRule::Copied},
    {"crlInvalidSince", DateRule::Copied},
    {"caCertExpired", DateRule::Copied},
    {"ocspThisUpdate", DateRule::GeneralizedAsUtc},
    {"ocspExpired", DateRule::GeneralizedAsUtc},
    {"ocspInvalidSince", DateRule::GeneralizedAsUtc},
    {"crlHoldDate", DateRule::UtcIntoRevocation},
    {"crlRevocationDate", DateRule::UtcIntoRevocation},
    {"ocspHoldDate", DateRule::GeneralizedIntoRevocation},
    {"ocspRevocationDate", DateRule::GeneralizedIntoRevocation},
    {"expiredCertsOnCRL", DateRule::GeneralizedIntoExpired},
};

// The row that checkCertificate looks at for an expired CRL. The assertion stops the build when
// the table is reordered and this index is not.
constexpr size_t crlExpiredRow = 1;
static_assert(std::string_view(replyDates[crlExpiredRow].element) == "crlExpired");

bool readsAsDate(DateRule rule, const std::string& text) {
    switch (rule) {
    case DateRule::Copied:
        return true;
    case DateRule::UtcIntoRevocation:
        return isUtcTimeText(text);
    // The three remaining rules all read a GeneralizedTime.
    default:
        return isGeneralizedTimeText(text);
    }
}

}  // namespace

VerificationServerClient::VerificationServerClient()
    : work(std::make_unique<Buffer>(workSize)), socket(std::make_unique<Socket>()) {
    socket->setTimeout(serverTimeout());
}

// Defined here because the header only declares the types held by the unique_ptr members, and
// deleting them needs the full types.
VerificationServerClient::~VerificationServerClient() = default;

void VerificationServerClient::setTimeout(long seconds) {
    serverTimeout() = seconds;
}

void VerificationServerClient::setLogLevel(unsigned char level) {
    logger = std::make_unique<Logger>(level);
}

void VerificationServerClient::dropLogger() {
    logger.reset();
}

void VerificationServerClient::setHost(const char* text) {
    // Clearing first leaves an empty host for null, which exchange refuses, and a closing zero
    // after the at most 127 characters copied.
    memset(host, 0, sizeof host);
    if (text)
        strncpy(host, text, sizeof host - 1);
}

Time* VerificationServerClient::getRevocationDate() const {
    return revocationDate ? revocationDate->clone() : nullptr;
}

Time* VerificationServerClient::getExpiredCertsOnCrlDate() const {
    return expiredCertsOnCrlDate ? expiredCertsOnCrlDate->clone() : nullptr;
}

bool VerificationServerClient::exchange(XmlDocument* request, XmlDocument* reply) {
    // Set again for each exchange, as the shared timeout may have changed since the socket was
    // made.
    socket->setTimeout(serverTimeout());
    if (!host[0] || socket->connect(host, port) != 0)
        return false;
    // The reply is awaited only when the request went out whole; the socket is closed after either
    // outcome.
    const bool answered =
        request->send(socket.get()) && reply->receiveLogged(socket.get(), logger.get());
    socket->close();
    return answered;
}

unsigned char VerificationServerClient::serverFailure(int code, const char* message) {
    statusCode = code;
    // The message is passed as an argument of "%s", so placeholders inside the engine's texts are
    // not interpreted.
    if (logger)
        logger->logEvent(3, uint32_t(code), "%s", message);
    if (report)
        VerificationReport::addFailureText(report, message);
    return 0;
}

unsigned char VerificationServerClient::unreachable() {
    return serverFailure(unreachableCode, engineMessage(unreachableCode));
}

unsigned char VerificationServerClient::hello() {
    XmlDocument request(work.get());
    request.addElement("ostrelRequest");
    request.addTextElement("opCode", "100");
    XmlDocument reply(work.get());
    if (!exchange(&request, &reply))
        return unreachable();
    if (report) {
        reply.goToRoot();
        char* release = reply.getAttribute("release");
        report->addAttribute("serverRelease", release);
        XmlDocument::freeText(release);
        // The server's CRL download mode is of interest only when one of the CRL checks is on.
        if (checkCrl || checkCaCrl) {
            char* mode = reply.getAttribute("downloadCRL");
            const std::string value = mode ? mode : "";
            XmlDocument::freeText(mode);
            // Only a one-character value is looked up, as its distance from '0': "2" asks for the
            // text of mode 2. A missing or longer value adds no attribute.
            const char* text =
                value.size() == 1 ? VerificationReport::downloadModeText(value[0] - '0') : nullptr;
            if (text)
                report->addAttribute("downloadCRL", text);
        }
    }
    return 255;
}

unsigned char VerificationServerClient::checkCertificate(const char* certificate,
                                                         unsigned char timeStamp) {
    XmlDocument request(work.get());
    request.addElement("ostrelRequest");
    request.addTextElement("opCode", timeStamp ? "102" : "101");
    // The request names only the checks to leave out, so a request without these elements asks for
    // all of them.
    if (!checkCrl)
        request.addEmptyElement("skipCheckCRL");
    if (!checkCaCrl)
        request.addEmptyElement("skipCheckCACRL");
    if (!checkOcsp)
        request.addEmptyElement("skipOCSP");
    if (!checkValidity)
        request.addEmptyElement("skipCertValidityCheck");
    request.addTextElement("cert", certificate);
    XmlDocument reply(work.get());
    const bool answered = exchange(&request, &reply);
    // Dropped before the reply is judged, so that a failed exchange cannot leave the dates of the
    // previous certificate behind.
    revocationDate.reset();
    expiredCertsOnCrlDate.reset();
    int code = 0;
    const std::optional<std::string> errorCode =
        answered ? descendantText(reply, "errorCode") : std::nullopt;
    // A code that reads as -1 would pass for no error.
    if (!errorCode || !readHexCode(*errorCode, &code) || code == noError)
        return unreachable();
    // A reply whose dates cannot be read is not used at all.
    std::vector<std::optional<std::string>> dates;
    // All dates are read and checked before the first is written, which keeps a half-used reply
    // out of the report.
    for (const ReplyDate& date : replyDates) {
        dates.push_back(descendantText(reply, date.element));
        if (dates.back() && !readsAsDate(date.rule, *dates.back()))
            return unreachable();
    }
    // These three codes still count as an answer and end in 255; any other nonzero code is
    // reported as a failure under its own number.
    if (code != 0 && code != 5127 && code != 5128 && code != 5161)
        return serverFailure(code, engineMessage(code));
    statusCode = code == 0 ? noError : code;
    // The dates are written and kept only with a report set; without one both getters give null.
    if (report) {
        for (size_t i = 0; i < dates.size(); ++i) {
            if (!dates[i])
                continue;
            const ReplyDate& date = replyDates[i];
            const std::string& text = *dates[i];
            auto time = std::make_unique<Time>();
            if (date.rule == DateRule::UtcIntoRevocation)
                time->setUtcTimeText(text.c_str());
            else if (date.rule != DateRule::Copied)
                time->setGeneralizedTimeText(text.c_str());
            const bool rewritten = date.rule == DateRule::GeneralizedAsUtc ||
                                   date.rule == DateRule::GeneralizedIntoRevocation;
            report->addTextElement(date.element,
                                   rewritten ? utcTextOf(*time).c_str() : text.c_str());
            // Each later row replaces the date kept before: with both "crlRevocationDate" and
            // "ocspRevocationDate" in the reply, the OCSP one remains.
            if (date.rule == DateRule::UtcIntoRevocation ||
                date.rule == DateRule::GeneralizedIntoRevocation)
                revocationDate = std::move(time);
            else if (date.rule == DateRule::GeneralizedIntoExpired)
                expiredCertsOnCrlDate = std::move(time);
        }
    }
    // The presence of the "crlExpired" element decides, not its value. This status replaces an
    // accepted code such as 5127, and the dates already written stay in the report.
    if (expiredCrlIsError && dates[crlExpiredRow]) {
        statusCode = expiredCrlCode;
        if (report)
            VerificationReport::addFailureText(
                report, "Almeno una delle CRL utilizzate nella verifica e' scaduta");
        return 0;
    }
    return 255;
}
