/*
 * Fetches and sends documents over plain HTTP, directly or through a proxy, on top of Socket and
 * HttpHeaderBlock. A GET runs through openGet, which follows redirects and links in HTML pages
 * until an answer that is neither arrives; readBody then stores the body as binary, received as it
 * is or decoded from Base64. post, put and uploadCrl share sendRequest, which returns the server's
 * status, 10 for unusable input or 11 for a failed exchange. Time-out, version, proxy and
 * credentials sit in one program-wide Settings object that requests read as they run, so they are
 * set beforehand.
 */
#include "HttpClient.h"

#include "Buffer.h"
#include "HttpHeaderBlock.h"
#include "Socket.h"
#include "base64.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

namespace {

// Overwrites the characters before dropping them, since clear alone leaves them in the string's
// storage. OPENSSL_cleanse is used because a plain memset on memory about to be abandoned may be
// optimised away.
void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A timeout of -1 leaves the socket's own default in place. version is 1 for HTTP/1.0 and 2 for
// HTTP/1.1. proxyLine and serverLine hold complete authorisation header lines without their line
// ends, so they contain encoded passwords and are wiped before being replaced.
struct Settings {
    long timeout = -1;
    unsigned char version = 1;
    bool proxyOn = false;
    std::string proxyHost;
    int proxyPort = 0;
    std::string proxyLine;
    bool serverOn = false;
    std::string serverLine;
};

// The function-local static is built on first use, so a setter may be called even while other
// static objects are still being initialised.
Settings& settings() {
    static Settings values;
    return values;
}

// Reads up to n bytes, fewer only when the peer closes first: the count, or -1 on an error.
long readUpTo(Socket* socket, unsigned char* into, uint32_t n) {
    uint32_t done = 0;
    // One receive may deliver less than asked for, hence the loop; a count of 0 without an error
    // means the peer has closed.
    while (done < n) {
        uint32_t got = 0;
        if (socket->receiveSome(into + done, n - done, &got) != 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return long(done);
}

// Hands what the peer sends to take, piece by piece, up to limit bytes or the end of the
// connection; false on an error, when take refuses or when the peer passes bound bytes.
bool readPieces(Socket* socket, uint64_t limit, uint64_t bound,
                const std::function<bool(const unsigned char*, uint32_t)>& take) {
    constexpr uint32_t piece = 256 * 1024;
    std::unique_ptr<unsigned char[]> area(new unsigned char[piece]);
    uint64_t done = 0;
    while (done < limit) {
        // The difference is compared in 64 bits before the cast: with no declared length, limit is
        // UINT64_MAX and would not fit in 32 bits. The result is at most 256 KiB.
        const uint32_t want = uint32_t(limit - done < piece ? limit - done : piece);
        uint32_t got = 0;
        if (socket->receiveSome(area.get(), want, &got) != 0)
            return false;
        if (got == 0)
            return true;
        done += got;
        // The bound is tested before take sees the piece, so a body that passes it is refused
        // without its last piece being stored. Reaching limit, by contrast, is the normal end.
        if (done > bound || !take(area.get(), got))
            return false;
    }
    return true;
}

// Appends what the peer sends, up to limit bytes or the end of the connection, within the body
// bound.
bool readToEnd(Socket* socket, Buffer* buffer, uint64_t limit) {
    return readPieces(socket, limit, HttpClient::maxBody,
                      [buffer](const unsigned char* bytes, uint32_t n) {
                          buffer->append(bytes, n);
                          return true;
                      });
}

// The whole size of the DER element starting at offset: tag, length octets and content. 0 for an
// indefinite, oversized or incomplete header.
uint64_t derTotal(const unsigned char* bytes, size_t n, size_t offset) {
    if (offset + 2 > n)
        return 0;
    // Below 0x80 this octet is the content length itself: 30 05 gives 2 + 5 = 7. Otherwise its low
    // seven bits count the length octets that follow: 30 82 01 0A has two, 0x010A = 266, so the
    // whole element takes 2 + 2 + 266 = 270 bytes.
    const unsigned char first = bytes[offset + 1];
    if (first < 0x80)
        return offset + 2 + uint64_t(first);
    const size_t count = first & 0x7F;
    // A count of 0 is the indefinite form. At most four octets are taken, so length stays below
    // 2^32 and the 64-bit sum cannot overflow.
    if (count == 0 || count > 4 || offset + 2 + count > n)
        return 0;
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = length << 8 | bytes[offset + 2 + i];
    return offset + 2 + count + length;
}

// Receives exactly n more bytes straight into the buffer's storage, which is not zero-filled
// first, a large read at a time; false on an error or when the peer closes before.
bool receiveExactly(Socket* socket, Buffer* buffer, uint32_t n) {
    constexpr uint32_t piece = 1024 * 1024;
    // Storage for all n bytes is obtained once, so into stays valid over the loop, while
    // commitWrite adds each piece to the buffer's length as it arrives. After a failure the buffer
    // keeps the pieces already committed.
    unsigned char* into = buffer->prepareWrite(n);
    if (!into)
        return false;
    for (uint32_t done = 0; done < n;) {
        uint32_t got = 0;
        if (socket->receiveSome(into + done, std::min(n - done, piece), &got) != 0 || got == 0)
            return false;
        buffer->commitWrite(got);
        done += got;
    }
    return true;
}

// Completes a binary body whose first got bytes are already in the buffer. The element's own
// header decides how much to read, so no Content-Length is needed; when there is one, an element
// claiming more than it is refused at once instead of waiting for bytes that are not due.
bool readDer(Socket* socket, Buffer* buffer, uint32_t got, size_t offset, uint64_t limit) {
    const uint64_t total = derTotal(buffer->getData(), got, offset);
    if (total == 0 || total > HttpClient::maxBody || total > limit)
        return false;
    // A short element may lie wholly within the first bytes; whatever followed it is cut off. The
    // total includes the zero bytes before offset, which stay in the buffer.
    if (total <= got) {
        buffer->setLength(uint32_t(total));
        return true;
    }
    return receiveExactly(socket, buffer, uint32_t(total - got));
}

// Base64 decoded as it arrives, a group of four alphabet characters at a time, so that neither the
// text nor a second copy of the body is ever held; what is not in the alphabet is skipped.
class Base64Stream {
public:
    explicit Base64Stream(Buffer* out) : out(out) {}

    // Adds the alphabet characters among n bytes to pending and decodes the whole groups. For
    // "QUJD", a line break and "RA==", pending becomes "QUJDRA"; the first four decode to "ABC"
    // and "RA" waits for more input or for finish. Padding is not in the alphabet and is dropped
    // like the line break.
    bool feed(const unsigned char* bytes, uint32_t n) {
        static const Alphabet alphabet;
        const size_t kept = pending.size();
        pending.resize(kept + n);
        // Taken after the resize, which may move the storage. Every byte is written at next, but
        // next advances only past members of the alphabet, so an unwanted byte is overwritten by
        // the following one.
        char* next = pending.data() + kept;
        for (uint32_t i = 0; i < n; ++i) {
            *next = char(bytes[i]);
            next += alphabet.member[bytes[i]];
        }
        pending.resize(size_t(next - pending.data()));
        return decode(pending.size() / 4 * 4);
    }
    // The last, incomplete group.
    bool finish() { return decode(pending.size()); }

private:
    // ASCII only, whatever the locale; a table keeps the filtering loop free of branches.
    struct Alphabet {
        unsigned char member[256] = {};
        Alphabet() {
            for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                 *c; ++c)
                member[static_cast<unsigned char>(*c)] = 1;
        }
    };

    // Decodes the first count characters of pending and removes them. feed passes a multiple of
    // four, leaving at most three; finish passes what is left, which may be nothing, and then
    // there is no output and the result is true.
    bool decode(size_t count) {
        uint32_t length = 0;
        std::unique_ptr<unsigned char[]> decoded(
            count ? base64Decode(pending.data(), uint32_t(count), &length) : nullptr);
        pending.erase(0, count);
        if (!decoded)
            return true;
        // The sum is made in 64 bits so that it cannot wrap around before the comparison.
        if (out->getLength() + uint64_t(length) > HttpClient::maxBody)
            return false;
        out->append(decoded.get(), length);
        return true;
    }

    Buffer* out;
    std::string pending;
};

// Reads a Base64 body to its end (at most limit bytes, and never more text than maxBodyText) and
// leaves its decoding in the buffer, which holds the first bytes read so far.
bool readBase64(Socket* socket, Buffer* buffer, uint64_t limit) {
    // The first bytes are text to be decoded into the same buffer, so they are copied out before
    // it is cleared.
    const std::string head(reinterpret_cast<const char*>(buffer->getData()), buffer->getLength());
    buffer->clear();
    // A declared length gives the decoded size closely enough to fill the buffer without moving it.
    if (limit != UINT64_MAX)
        buffer->reserve(uint32_t(std::min<uint64_t>(limit / 4 * 3 + 3, HttpClient::maxBody)));
    Base64Stream stream(buffer);
    if (!stream.feed(reinterpret_cast<const unsigned char*>(head.data()), uint32_t(head.size())))
        return false;
    // The bytes in head already count towards the declared length. They number at most limit,
    // because readBody asks for no more than that, so the subtraction cannot wrap.
    return readPieces(socket, limit - head.size(), HttpClient::maxBodyText,
                      [&stream](const unsigned char* bytes, uint32_t n) {
                          return stream.feed(bytes, n);
                      }) &&
           stream.finish();
}

// Only text is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

bool isAbsoluteHttp(std::string_view url) {
    return startsWithNoCase(url, "http://");
}

// Used on text that goes into request or part headers, where a CR or LF would end the line early
// and turn the rest into another header.
bool hasControlBytes(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Blanks go out escaped; everything else as written.
std::string escapedBlanks(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ')
            out += "%20";
        else
            out.push_back(c);
    }
    return out;
}

size_t schemeLength(int scheme) {
    return scheme == HttpClient::schemeHttps ? 8 : 7;
}

// A URL ready to be requested.
struct Target {
    // host and port name the server itself even when a proxy is used. requestTarget is what
    // follows the method in the request line, with blanks already escaped.
    std::string host;
    int port = 0;
    std::string requestTarget;
};

// Checks a URL and splits it for one request; false means it cannot be requested. parseUrl also
// accepts ldap and https, but only http passes here. Redirect targets come through here too, so
// they meet the same limits as the caller's URL.
bool prepare(const std::string& url, Target* target) {
    if (url.size() > HttpClient::maxUrl || hasControlBytes(url))
        return false;
    int scheme = 0;
    if (!HttpClient::parseUrl(url.c_str(), &scheme, &target->host, &target->port, nullptr,
                              nullptr) ||
        scheme != HttpClient::schemeHttp)
        return false;
    if (target->host.size() + std::strlen("Host: \r\n") >= HttpClient::headerLineArea)
        return false;
    if (settings().proxyOn) {
        target->requestTarget = escapedBlanks(url);
        return true;
    }
    const size_t slash = url.find('/', schemeLength(scheme));
    target->requestTarget = slash == std::string::npos ? "/" : escapedBlanks(url.substr(slash));
    return true;
}

bool connectFor(Socket* socket, const Target& target) {
    const Settings& s = settings();
    if (s.proxyOn)
        socket->connect(s.proxyHost.c_str(), s.proxyPort);
    else
        socket->connect(target.host.c_str(), target.port);
    return socket->isConnected() != 0;
}

const char* versionText() {
    return settings().version == 1 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
}

// The authorisation lines and the empty line that end every request.
void appendTail(std::string* request) {
    const Settings& s = settings();
    if (s.proxyOn && !s.proxyLine.empty())
        *request += s.proxyLine + "\r\n";
    if (s.serverOn && !s.serverLine.empty())
        *request += s.serverLine + "\r\n";
    *request += "\r\n";
}

// Wipes the request whether or not the send succeeds, since its tail may carry credentials.
bool sendText(Socket* socket, std::string* request) {
    const int rc = socket->send(request->data(), uint32_t(request->size()));
    wipe(*request);
    return rc == 0;
}

bool sendGet(Socket* socket, const Target& target) {
    std::string request = "GET " + target.requestTarget + versionText();
    request += "User-Agent: Mozilla/4.0 (compatible)\r\n";
    request += "Accept: */*\r\n";
    request += "Host: " + target.host + "\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "Cache-control: no-cache\r\n";
    appendTail(&request);
    return sendText(socket, &request);
}

bool sendHead(Socket* socket, const char* method, const char* contentType, const Target& target,
              uint32_t length) {
    std::string request = std::string(method) + " " + target.requestTarget + versionText();
    request += "User-Agent: Mozilla/4.0 (compatible)\r\n";
    request += "Host: " + target.host + "\r\n";
    request += "Accept: */*\r\n";
    if (contentType)
        request += std::string("Content-Type: ") + contentType + "\r\n";
    request += "Content-Length: " + std::to_string(length) + "\r\n";
    // With HTTP/1.1 the body is held back until the server answers 100; sendRequest sends it then.
    // With HTTP/1.0 it follows the head directly.
    if (settings().version != 1)
        request += "Expect: 100-continue\r\n";
    appendTail(&request);
    return sendText(socket, &request);
}

// Reads an answer's body as text: exactly its Content-Length, else to the end of the connection.
bool readText(Socket* socket, const HttpHeaderBlock& block, Buffer* buffer) {
    const auto length = block.contentLength();
    if (length && *length > HttpClient::maxBody)
        return false;
    buffer->clear();
    return readToEnd(socket, buffer, length ? *length : UINT64_MAX);
}

// The first link of an HTML page: the text between the quotes that follow the first "href=".
std::optional<std::string> firstLink(std::string_view page) {
    // The search runs on a lower-case copy and the link is cut from the original, so its case is
    // kept. Lowering changes no lengths, so positions in one hold for the other: <A HREF="/C.crl">
    // gives /C.crl.
    std::string lower(page);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t href = lower.find("href=");
    if (href == std::string::npos)
        return std::nullopt;
    const size_t open = page.find_first_of("\"'", href + 5);
    if (open == std::string::npos)
        return std::nullopt;
    const size_t close = page.find_first_of("\"'", open + 1);
    if (close == std::string::npos)
        return std::nullopt;
    return std::string(page.substr(open + 1, close - open - 1));
}

// Where a link leads from the current URL: an absolute http URL as it stands, a path from "/" on
// the same host, anything else appended after a slash. Links with another scheme lead nowhere.
std::optional<std::string> resolveLink(const std::string& current, const std::string& link) {
    if (isAbsoluteHttp(link))
        return link;
    // A colon before any slash, question mark or hash ends a scheme, as in "mailto:x"; in "/a:b"
    // it is part of the path.
    const size_t colon = link.find(':');
    if (colon != std::string::npos && link.find_first_of("/?#") > colon)
        return std::nullopt;
    if (!link.empty() && link[0] == '/') {
        const size_t slash = current.find('/', schemeLength(HttpClient::schemeHttp));
        return current.substr(0, slash) + link;
    }
    return current + "/" + link;
}

// Reads the HTML page into work as scratch space and empties it again, whether or not a link was
// found. firstLink returns a copy, so the link survives the clearing.
std::optional<std::string> htmlLink(Socket* socket, const HttpHeaderBlock& block, Buffer* work,
                                    const std::string& current) {
    if (!readText(socket, block, work))
        return std::nullopt;
    const auto link = firstLink(
        std::string_view(reinterpret_cast<const char*>(work->getData()), work->getLength()));
    work->clear();
    if (!link)
        return std::nullopt;
    return resolveLink(current, *link);
}

bool refusedOnGet(int status) {
    return status == 401 || status == 403 || status == 404 || status == 407;
}

// The statuses for which sendRequest goes on with the exchange; it returns others to its caller at
// once.
bool handled(int status) {
    return status == 100 || status == 200 || status == 201 || status == 204;
}

void applyTimeout(Socket* socket) {
    if (settings().timeout != -1)
        socket->setTimeout(settings().timeout);
}

// For text placed between quotes in a part header: a quote inside would end the value early. Null
// is refused as well.
bool safeName(const char* text) {
    return text && !hasControlBytes(text) && !std::strchr(text, '"');
}

std::string lastComponent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------

void HttpClient::setTimeout(long seconds) {
    settings().timeout = seconds;
}

// Accepts 1 or 2 and leaves the current version unchanged for other values.
unsigned char HttpClient::setVersion(unsigned char version) {
    if (version != 1 && version != 2)
        return 0;
    settings().version = version;
    return 255;
}

// An unusable host or port switches the proxy off and returns 0, so a null host is the way to
// disable it. Without a user or password the proxy is still used, but no authorisation line is
// sent.
unsigned char HttpClient::setProxy(const char* host, int port, const char* user,
                                   const char* password) {
    Settings& s = settings();
    wipe(s.proxyLine);
    if (!host || !*host || port <= 0 || port > 65535 || std::strlen(host) > maxProxyHost) {
        s.proxyOn = false;
        s.proxyHost.clear();
        s.proxyPort = 0;
        return 0;
    }
    s.proxyOn = true;
    s.proxyHost = host;
    s.proxyPort = port;
    if (auto line = buildBasicAuthLine(true, user, password)) {
        s.proxyLine = *line;
        wipe(*line);
    }
    return 255;
}

// The old line is wiped first, so a null user or password removes the credentials and returns 0.
unsigned char HttpClient::setCredentials(const char* user, const char* password) {
    Settings& s = settings();
    wipe(s.serverLine);
    auto line = buildBasicAuthLine(false, user, password);
    s.serverOn = line.has_value();
    if (!line)
        return 0;
    s.serverLine = *line;
    wipe(*line);
    return 255;
}

// Joins user and password with a colon, encodes the pair in Base64 and puts the header name in
// front. The joined pair and the encoded text are wiped here; the returned line still holds the
// secret, so callers wipe it after copying it.
std::optional<std::string> HttpClient::buildBasicAuthLine(bool proxy, const char* user,
                                                          const char* password) {
    if (!user || !password)
        return std::nullopt;
    std::string pair = std::string(user) + ":" + password;
    std::unique_ptr<char[]> encoded(
        base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), uint32_t(pair.size())));
    wipe(pair);
    std::string line = proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
    line += encoded.get();
    OPENSSL_cleanse(encoded.get(), std::strlen(encoded.get()));
    return line;
}

// ---- URLs -------------------------------------------------------------------------------------

unsigned char HttpClient::parseUrl(const char* url, int* scheme, std::string* host, int* port,
                                   std::string* path, size_t* query) {
    if (!url)
        return 0;
    const std::string_view text(url);
    int kind = 0;
    int number = 0;
    if (startsWithNoCase(text, "http://"))
        kind = schemeHttp, number = 80;
    else if (startsWithNoCase(text, "ldap://"))
        kind = schemeLdap, number = 389;
    else if (startsWithNoCase(text, "https://"))
        kind = schemeHttps, number = 443;
    else
        return 0;
    const size_t start = schemeLength(kind);
    // Without a slash the authority runs to the end of the text; min turns npos into the text's
    // size so that the later arithmetic stays valid.
    const size_t slash = std::min(text.find('/', start), text.size());
    std::string_view authority = text.substr(start, slash - start);
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5)
            return 0;
        number = 0;
        for (char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return 0;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535)
            return 0;
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
        return 0;
    const size_t mark = std::min(text.find('?', slash), text.size());
    // Outputs are written only after all checks have passed, and a null pointer skips that output.
    // query receives the index of the question mark in url, or the URL's length when there is
    // none.
    if (scheme)
        *scheme = kind;
    if (host)
        *host = std::string(authority);
    if (port)
        *port = number;
    if (query)
        *query = slash == text.size() ? text.size() : mark;
    if (path) {
        path->clear();
        if (slash < text.size()) {
            const size_t from = kind == schemeLdap ? slash + 1 : slash;
            *path = urlDecode(std::string(text.substr(from, mark - from)).c_str());
        }
    }
    return 255;
}

std::string HttpClient::urlDecode(const char* text) {
    std::string out;
    if (!text)
        return out;
    for (const char* p = text; *p;) {
        if (*p == '+') {
            out.push_back(' ');
            ++p;
            continue;
        }
        // A percent sign without a hex digit after it is kept as written.
        if (*p != '%' || !std::isxdigit(static_cast<unsigned char>(p[1]))) {
            out.push_back(*p++);
            continue;
        }
        ++p;
        int value = 0;
        // Takes one or two hex digits: "%41" gives "A", and "%4" before a non-hex character gives
        // the byte 4. The terminating zero is not a hex digit, so the loop cannot run past the
        // end.
        for (int i = 0; i < 2 && std::isxdigit(static_cast<unsigned char>(*p)); ++i, ++p)
            value = value * 16 + (std::isdigit(static_cast<unsigned char>(*p))
                                      ? *p - '0'
                                      : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
        // Encoded carriage returns are dropped, so "%0D%0A" becomes a single line feed.
        if (value != '\r')
            out.push_back(char(value));
    }
    return out;
}

// ---- Requests ---------------------------------------------------------------------------------

unsigned char HttpClient::openGet(const char* url, HttpHeaderBlock* block, Socket* socket,
                                  Buffer* work) {
    std::string current = url ? url : "";
    for (int followed = 0;; ++followed) {
        Target target;
        if (!prepare(current, &target) || !connectFor(socket, target))
            return 0;
        if (!sendGet(socket, target) || block->read(socket) != HttpHeaderBlock::Outcome::Read) {
            socket->close();
            return 0;
        }
        const auto status = block->status();
        if (!status || refusedOnGet(*status)) {
            socket->close();
            return 0;
        }
        std::optional<std::string> next = block->value("location");
        if (!next && !block->isHtml())
            return 255;
        // A Location that is not an absolute http URL ends the search; the page's links are tried
        // only when there is no Location at all.
        if (next && !isAbsoluteHttp(*next))
            next.reset();
        else if (!next)
            next = htmlLink(socket, *block, work, current);
        // Closed only after htmlLink has read the page from it; the next round connects the same
        // socket again. The count test allows maxRedirects further requests after the first.
        socket->close();
        if (!next || followed == maxRedirects)
            return 0;
        current = *next;
    }
}

// Sends an ordinary GET and closes the connection without reading the body. nullopt means the
// request failed; an answer without the header gives neverModified.
std::optional<std::string> HttpClient::getLastModified(const char* url, Buffer* work) {
    Socket socket;
    applyTimeout(&socket);
    HttpHeaderBlock block;
    if (!openGet(url, &block, &socket, work))
        return std::nullopt;
    socket.close();
    return block.lowerValue("last-modified").value_or(neverModified);
}

bool HttpClient::readBody(Socket* socket, const HttpHeaderBlock& block, Buffer* buffer) {
    buffer->clear();
    const auto declared = block.contentLength();
    // The larger text bound is applied here because the encoding is not known yet; readDer and the
    // decoder check the resulting size against maxBody.
    if (declared && *declared > maxBodyText)
        return false;
    const uint64_t limit = declared ? *declared : UINT64_MAX;
    // Sixteen bytes are enough to tell the encoding and, after up to ten leading zeros, to hold
    // the longest header derTotal accepts: a tag, a count octet and four length octets.
    const uint32_t first = uint32_t(limit < 16 ? limit : 16);
    unsigned char head[16];
    const long n = readUpTo(socket, head, first);
    if (n < 0)
        return false;
    buffer->append(head, uint32_t(n));
    size_t offset = 0;
    while (offset < size_t(n) && head[offset] == 0)
        ++offset;
    // 0x30 is the DER tag of a SEQUENCE. Anything else is read as Base64 text.
    if (offset < size_t(n) && head[offset] == 0x30)
        return readDer(socket, buffer, uint32_t(n), offset, limit);
    return readBase64(socket, buffer, limit);
}

unsigned char HttpClient::download(const char* url, Buffer* buffer,
                                   std::optional<std::string>* lastModified) {
    if (lastModified)
        lastModified->reset();
    Socket socket;
    applyTimeout(&socket);
    HttpHeaderBlock block;
    // The caller's buffer also serves as scratch space for HTML pages; readBody clears it before
    // storing the document.
    if (!openGet(url, &block, &socket, buffer))
        return 0;
    const bool read = readBody(&socket, block, buffer);
    socket.close();
    // An empty body counts as a failure, and partly received data is cleared so that it cannot be
    // taken for a document.
    if (!read || buffer->getLength() == 0) {
        buffer->clear();
        return 0;
    }
    if (lastModified)
        *lastModified = block.lowerValue("last-modified").value_or(neverModified);
    return 255;
}

unsigned char HttpClient::downloadContent(const char* url, Buffer* buffer) {
    return download(url, buffer, nullptr);
}

// Leaves the socket open after an answer so that post can read the body; callers close it on every
// outcome. The body pointer must stay valid throughout, as a redirect sends it again.
int HttpClient::sendRequest(const char* method, const char* contentType, const char* url,
                            HttpHeaderBlock* block, Socket* socket, const unsigned char* body,
                            uint32_t length) {
    if (contentType &&
        (std::strlen(contentType) + std::strlen("Content-Type: \r\n") >= headerLineArea ||
         hasControlBytes(contentType)))
        return 10;
    std::string current = url ? url : "";
    for (int followed = 0;; ++followed) {
        Target target;
        if (!prepare(current, &target))
            return 10;
        if (!connectFor(socket, target))
            return 11;
        const bool withBody = settings().version == 1 && length != 0;
        if (!sendHead(socket, method, contentType, target, length) ||
            (withBody && socket->send(body, length) != 0) ||
            block->read(socket) != HttpHeaderBlock::Outcome::Read)
            return 11;
        const auto status = block->status();
        if (!status)
            return 11;
        const auto location = block->value("location");
        // Only a 301 with an absolute http Location is followed, repeating the same method and
        // body. Any other redirect, or one past the limit, falls through and its status is
        // returned.
        if (*status == 301 && location && isAbsoluteHttp(*location) && followed < maxRedirects) {
            socket->close();
            current = *location;
            continue;
        }
        if (!handled(*status))
            return *status;
        int final = *status;
        // The server has accepted the head, so the held-back body goes out now and a second header
        // block brings the real status, taken as 200 if it has none.
        if (final == 100 && settings().version == 2) {
            if ((length != 0 && socket->send(body, length) != 0) ||
                block->read(socket) != HttpHeaderBlock::Outcome::Read)
                return 11;
            final = block->status().value_or(200);
        }
        if (block->isHtml()) {
            Buffer discarded;
            readText(socket, *block, &discarded);
        }
        return final;
    }
}

int HttpClient::post(const char* url, const char* contentType, const unsigned char* body,
                     uint32_t length, Buffer* response) {
    Socket socket;
    applyTimeout(&socket);
    HttpHeaderBlock block;
    const int status = sendRequest("POST", contentType, url, &block, &socket, body, length);
    if (response) {
        response->clear();
        // 10 and 11 mean there is no answer to read. For other statuses, errors included, the body
        // is tried; if that fails the response is left empty but the status is still returned.
        if (status != 10 && status != 11 && !readBody(&socket, block, response))
            response->clear();
    }
    socket.close();
    return status;
}

int HttpClient::put(const char* url, const char* contentType, const unsigned char* body,
                    uint32_t length) {
    Socket socket;
    applyTimeout(&socket);
    HttpHeaderBlock block;
    const int status = sendRequest("PUT", contentType, url, &block, &socket, body, length);
    socket.close();
    return status;
}

// Sends the CRL as a multipart form, followed by a second part with the full path when one is
// given. For "/a/b/c.crl" the file name is "c.crl" and pathField carries "/a/b/c.crl"; without a
// path the file name is "crl.crl" and pathField is not used.
int HttpClient::uploadCrl(const char* url, const char* field, const unsigned char* crl,
                          uint32_t length, const char* path, const char* pathField) {
    if (!safeName(field) || (path && (!safeName(path) || !safeName(pathField))))
        return 10;
    // A delimiter line is two hyphens and the boundary named in the Content-Type below, so the two
    // texts must change together. Two more hyphens after the last one close the form.
    const std::string boundary = "--durorOZE";
    std::string body = boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + (path ? lastComponent(path) : "crl.crl") +
                       "\"\r\nContent-type: application/pkix-crl\r\n"
                       "Content-Transfer-Encoding: binary\r\n\r\n";
    body.append(reinterpret_cast<const char*>(crl), crl ? length : 0);
    body += "\r\n";
    if (path)
        body += boundary + "\r\nContent-Disposition: form-data; name=\"" + pathField +
                "\"\r\n\r\n" + path + "\r\n";
    body += boundary + "--\r\n";
    Socket socket;
    applyTimeout(&socket);
    HttpHeaderBlock block;
    const int status =
        sendRequest("POST", "multipart/form-data; boundary=durorOZE", url, &block, &socket,
                    reinterpret_cast<const unsigned char*>(body.data()), uint32_t(body.size()));
    socket.close();
    return status;
}
