// HTTP form posts to the time-stamping web service over libcurl: a 5-second limit on the whole
// exchange, no redirects, http and https only, the TLS peer and host verified. Bodies hold
// passwords: they are wiped once sent and never logged.
#pragma once

#include <string>

// Largest reply body taken; a longer one counts as no reply.
inline constexpr size_t formReplyLimit = 128 * 1024;

// "name=value" with the value percent-encoded: letters, digits and "-._~" stay as they are.
std::string formField(const char* name, const std::string& value);

struct FormReply {
    bool received = false;  // a 2xx answer within the limits
    std::string body;
    std::string failure;  // why there was no reply
};

// Posts the body (wiped afterwards) to the URL, bypassing caches.
FormReply postForm(const std::string& url, std::string* body);
