// The twin of HttpClient for "https://" URLs. It carries no TLS: its settings are only stored, and
// every request fails without touching the network, so callers treat HTTPS distribution points
// and responders as unreachable and an HTTPS CRL as never modified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Buffer;

class HttpsClient {
public:
    static void setTimeout(long seconds);
    static void setVersion(unsigned char version);
    static void setProxy(const char* host, int port, const char* user, const char* password);
    static void setCredentials(const char* user, const char* password);
    static long getTimeout();
    static unsigned char getVersion();

    // Always HttpClient::neverModified.
    static std::optional<std::string> getLastModified(const char* url, Buffer* work);
    // Always 0.
    static unsigned char download(const char* url, Buffer* buffer,
                                  std::optional<std::string>* lastModified);
    static unsigned char downloadContent(const char* url, Buffer* buffer);
    // Always 11 (no connection).
    static int post(const char* url, const char* contentType, const unsigned char* body,
                    uint32_t length, Buffer* response);
    static int put(const char* url, const char* contentType, const unsigned char* body,
                   uint32_t length);
    static int uploadCrl(const char* url, const char* field, const unsigned char* crl,
                         uint32_t length, const char* path, const char* pathField);
};
