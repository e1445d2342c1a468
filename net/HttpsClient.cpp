/*
 * Answers the calls of an HTTP client with fixed results. The setters that keep a value write it
 * to one process-wide Settings object and the getters read it back; the request functions never
 * consult it.
 */
#include "HttpsClient.h"

#include "HttpClient.h"

#include <string>

namespace {

// Kept only so that a caller reads back what it set; no request is ever made with them. The
// credentials themselves are not kept, as nothing could use them.
struct Settings {
    long timeout = -1;
    unsigned char version = 1;
    std::string proxyHost;
    int proxyPort = 0;
};

// The object is built on the first call, so setters and getters work whatever the order of static
// initialisation.
Settings& settings() {
    static Settings values;
    return values;
}

}  // namespace

void HttpsClient::setTimeout(long seconds) {
    settings().timeout = seconds;
}

void HttpsClient::setVersion(unsigned char version) {
    settings().version = version;
}

void HttpsClient::setProxy(const char* host, int port, const char*, const char*) {
    // A std::string cannot be built from a null pointer, so a null host is kept as an empty one.
    settings().proxyHost = host ? host : "";
    settings().proxyPort = port;
}

void HttpsClient::setCredentials(const char*, const char*) {}

long HttpsClient::getTimeout() {
    return settings().timeout;
}

unsigned char HttpsClient::getVersion() {
    return settings().version;
}

std::optional<std::string> HttpsClient::getLastModified(const char*, Buffer*) {
    return std::string(HttpClient::neverModified);
}

unsigned char HttpsClient::download(const char*, Buffer*,
                                    std::optional<std::string>* lastModified) {
    // Drops a text left from an earlier call, so the caller cannot take it for the result of this
    // one.
    if (lastModified)
        lastModified->reset();
    return 0;
}

unsigned char HttpsClient::downloadContent(const char*, Buffer*) {
    return 0;
}

int HttpsClient::post(const char*, const char*, const unsigned char*, uint32_t, Buffer*) {
    return 11;
}

int HttpsClient::put(const char*, const char*, const unsigned char*, uint32_t) {
    return 11;
}

int HttpsClient::uploadCrl(const char*, const char*, const unsigned char*, uint32_t, const char*,
                           const char*) {
    return 11;
}
