#include "formPost.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

namespace {

constexpr long timeoutMs = 5000;

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
    std::string* body;
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body->size() + n > formReplyLimit) {
        sink->tooLong = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void wipe(std::string* text) {
    if (!text->empty())
        OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

}  // namespace

std::string formField(const char* name, const std::string& value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string field = std::string(name) + "=";
    for (unsigned char c : value) {
        if (unreserved(c)) {
            field.push_back(char(c));
        } else {
            field.push_back('%');
            field.push_back(digits[c >> 4]);
            field.push_back(digits[c & 15]);
        }
    }
    return field;
}

FormReply postForm(const std::string& url, std::string* body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    FormReply reply;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(
        curl_slist_append(nullptr, "Cache-Control: no-cache"), "Pragma: no-cache"));
    if (!curl || !headers) {
        wipe(body);
        reply.failure = "libcurl non disponibile";
        return reply;
    }
    Sink sink{&reply.body};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body->size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode result = curl_easy_perform(c);
    wipe(body);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        reply.failure = sink.tooLong ? "risposta troppo lunga" : curl_easy_strerror(result);
    } else if (status < 200 || status > 299) {
        reply.failure = "HTTP " + std::to_string(status);
    } else {
        reply.received = true;
        return reply;
    }
    reply.body.clear();
    return reply;
}
