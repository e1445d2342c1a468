// The HTTP client of CRL downloads, Last-Modified queries and OCSP posts: class-wide functions over
// one Socket per call (through the SOCKS rules of Socket::connect) and a few process-wide settings,
// set once before requests are made. HTTP/1.0 by default; every call connects, sends one request
// (again for each redirect or followed link) and closes.
//
// Results: GET-based calls give 255/0 (texts: nullopt on failure); requests with a body give the
// HTTP status, 10 for a URL that is refused or cannot be parsed, 11 when no connection or no answer
// came. Header names and values are matched lower-cased, and the Last-Modified text stays lower-
// cased; a redirect target is followed as the server sent it.
//
// Bounds: a URL holds at most 255 characters and none of the control bytes (below 0x20, and 0x7F),
// so no request line can be split; the host and a content type must fit their 80-byte header
// lines; at most maxRedirects redirects and links are followed per call; bodies hold at most
// maxBody bytes (their Base64 text maxBodyText), and a Content-Length, when given, bounds every
// read of a body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Buffer;
class HttpHeaderBlock;
class Socket;

class HttpClient {
public:
    static constexpr int schemeHttp = 1;
    static constexpr int schemeLdap = 2;
    static constexpr int schemeHttps = 3;
    static constexpr size_t maxUrl = 255;
    // The Host and Content-Type lines, terminator included.
    static constexpr size_t headerLineArea = 80;
    static constexpr size_t maxProxyHost = 127;
    static constexpr int maxRedirects = NEXA_HTTP_MAX_REDIRECTS;
    static constexpr uint64_t maxBody = NEXA_HTTP_MAX_BODY;
    // A Base64 body's text is a third longer than the body, with line breaks.
    static constexpr uint64_t maxBodyText = 2 * maxBody;
    static constexpr const char* neverModified = "thu, 01 jan 1970 00:00:01 gmt";

    // ---- Settings (process-wide) ----------------------------------------------------------------

    // Seconds given to each new socket; -1 leaves the socket's own default.
    static void setTimeout(long seconds);
    // 1: HTTP/1.0, the body with the headers; 2: HTTP/1.1 with "Expect: 100-continue", the body
    // after the server's 100. 0 (nothing changed) for any other value.
    static unsigned char setVersion(unsigned char version);
    // Host and port > 0 switch the proxy on (with a Proxy-Authorization line when user and
    // password are both given) and give 255; anything else, or a host over 127 characters,
    // switches it off, clears it and gives 0.
    static unsigned char setProxy(const char* host, int port, const char* user,
                                  const char* password);
    // Both given: the Authorization line is sent from now on, 255; else it is cleared, 0.
    static unsigned char setCredentials(const char* user, const char* password);
    // "Proxy-Authorization: Basic <Base64 of user:password>" (or "Authorization: ..."), whole;
    // nullopt when either part is missing. The caller wipes it.
    static std::optional<std::string> buildBasicAuthLine(bool proxy, const char* user,
                                                         const char* password);

    // ---- URLs -----------------------------------------------------------------------------------

    // "http://", "ldap://" or "https://" (any case) at the start of the text, a host, an optional
    // ":port" (1-65535) before the first "/", then the path (for ldap without its "/") up to the
    // first "?", decoded; query: the index of the "?" in the text (its length when none). Any
    // output may be null. 255 or 0.
    static unsigned char parseUrl(const char* url, int* scheme, std::string* host, int* port,
                                  std::string* path, size_t* query);
    // "+" becomes a blank, "%" and up to two hex digits the byte they give; a decoded CR is
    // dropped.
    static std::string urlDecode(const char* text);

    // ---- Requests -------------------------------------------------------------------------------

    // GET on the caller's socket, following redirects and HTML links: 255 with the socket at the
    // body of the final answer and its header block filled (the caller closes the socket).
    static unsigned char openGet(const char* url, HttpHeaderBlock* block, Socket* socket,
                                 Buffer* work);
    // The final answer's Last-Modified value, or neverModified without one; nullopt on failure.
    static std::optional<std::string> getLastModified(const char* url, Buffer* work);
    // The body (DER as it came, or decoded from Base64) into the buffer and the Last-Modified text;
    // 0, with the text cleared, on failure or an empty body.
    static unsigned char download(const char* url, Buffer* buffer,
                                  std::optional<std::string>* lastModified);
    static unsigned char downloadContent(const char* url, Buffer* buffer);
    // One request with a body on the caller's socket; the status, 10 or 11.
    static int sendRequest(const char* method, const char* contentType, const char* url,
                           HttpHeaderBlock* block, Socket* socket, const unsigned char* body,
                           uint32_t length);
    // POST; the answer's body (whatever the status) into the response buffer when one is given.
    static int post(const char* url, const char* contentType, const unsigned char* body,
                    uint32_t length, Buffer* response);
    static int put(const char* url, const char* contentType, const unsigned char* body,
                   uint32_t length);
    // A multipart/form-data POST (boundary "durorOZE"): the CRL as a file part named field, its
    // file name the path's last component ("crl.crl" without a path), and with a path a second
    // part named pathField holding the path. Names holding quotes or control bytes give 10.
    static int uploadCrl(const char* url, const char* field, const unsigned char* crl,
                         uint32_t length, const char* path, const char* pathField);

    // Reads an answer's body into the buffer as download does: false when the peer breaks the
    // bounds or the DER is cut short; an empty buffer when a Base64 body decodes to nothing.
    static bool readBody(Socket* socket, const HttpHeaderBlock& block, Buffer* buffer);
};
