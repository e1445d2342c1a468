/*
 * Encodes form fields and posts a form body with libcurl, which is bound at run time on the first
 * use. Callers build the body from formField results and pass it to postForm, which sets up one
 * handle, performs the exchange and sorts the outcome into a received body or a failure text. The
 * reply arrives through collect, which enforces the size limit by aborting the transfer. The
 * request body is wiped on the failing paths as well as the successful one.
 */
#include "formPost.h"

#include "lazyLibrary.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>

namespace {

constexpr long timeoutMs = 5000;

// libcurl's functions used here, bound on the first post.
struct Curl {
    decltype(&curl_global_init) globalInit;
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_slist_append) slistAppend;
    decltype(&curl_slist_free_all) slistFreeAll;
};

// The bound and initialised library; null when it cannot be loaded.
const Curl* curl() {
    // The static is initialised once, even with concurrent first calls, and its result is kept:
    // when the library or one function is missing, later calls get null without another attempt.
    static const Curl* const bound = [] {
        static const LazyLibrary library("libcurl.so.4");
        static Curl api;
        const bool complete = library.bind("curl_global_init", &api.globalInit) &&
                              library.bind("curl_easy_init", &api.easyInit) &&
                              library.bind("curl_easy_cleanup", &api.easyCleanup) &&
                              library.bind("curl_easy_setopt", &api.easySetopt) &&
                              library.bind("curl_easy_perform", &api.easyPerform) &&
                              library.bind("curl_easy_getinfo", &api.easyGetinfo) &&
                              library.bind("curl_easy_strerror", &api.easyStrerror) &&
                              library.bind("curl_slist_append", &api.slistAppend) &&
                              library.bind("curl_slist_free_all", &api.slistFreeAll);
        if (!complete)
            return static_cast<const Curl*>(nullptr);
        api.globalInit(CURL_GLOBAL_DEFAULT);
        return static_cast<const Curl*>(&api);
    }();
    return bound;
}

struct CurlFree {
    // unique_ptr does not call its deleter for a null pointer, so a handle to free exists only if
    // curl() returned the bound functions.
    void operator()(CURL* c) const { curl()->easyCleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl()->slistFreeAll(l); }
};

struct Sink {
    std::string* body;
    // Tells the abort made by collect apart from other transfer errors.
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The limit itself is still accepted: 131072 bytes in total pass, one more does not. Returning
    // fewer bytes than were offered makes libcurl end the transfer with a write error.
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
    // The bytes are overwritten before clear, which would merely reset the length and leave them
    // in memory. OPENSSL_cleanse is not optimised away as a plain memset could be.
    if (!text->empty())
        OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

}  // namespace

std::string formField(const char* name, const std::string& value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string field = std::string(name) + "=";
    // Bytes are taken as unsigned so that those from 0x80 up index the digit table correctly. The
    // UTF-8 bytes C3 A9 become "%C3%A9" and a space becomes "%20".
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
    FormReply reply;
    const Curl* api = curl();
    std::unique_ptr<CURL, CurlFree> handle(api ? api->easyInit() : nullptr);
    std::unique_ptr<curl_slist, ListFree> headers(
        api ? api->slistAppend(api->slistAppend(nullptr, "Cache-Control: no-cache"),
                               "Pragma: no-cache")
            : nullptr);
    if (!handle || !headers) {
        wipe(body);
        reply.failure = "libcurl non disponibile";
        return reply;
    }
    Sink sink{&reply.body};
    CURL* c = handle.get();
    const auto setopt = api->easySetopt;
    setopt(c, CURLOPT_URL, url.c_str());
    setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    setopt(c, CURLOPT_NOSIGNAL, 1L);
    setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so the body must stay unchanged until
    // easyPerform has returned; the wipe comes after that.
    setopt(c, CURLOPT_POSTFIELDS, body->data());
    setopt(c, CURLOPT_POSTFIELDSIZE, long(body->size()));
    setopt(c, CURLOPT_HTTPHEADER, headers.get());
    setopt(c, CURLOPT_WRITEFUNCTION, collect);
    setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode result = api->easyPerform(c);
    wipe(body);
    long status = 0;
    api->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        // The flag is looked at first, since libcurl's own text for this case would speak of a
        // failed write.
        reply.failure = sink.tooLong ? "risposta troppo lunga" : api->easyStrerror(result);
    } else if (status < 200 || status > 299) {
        reply.failure = "HTTP " + std::to_string(status);
    } else {
        reply.received = true;
        return reply;
    }
    // Drops a partial reply or the page of an HTTP error, so a reply that is not received has an
    // empty body.
    reply.body.clear();
    return reply;
}
