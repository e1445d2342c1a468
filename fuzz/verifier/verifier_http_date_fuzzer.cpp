// A Last-Modified text as the HTTP client hands it on (lower-cased, NUL-terminated).
#include <cctype>
#include <memory>
#include <string>

#include "Time.h"
#include "TrustStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::unique_ptr<Time> time = TrustStore::parseHttpDate(text.c_str());
    if (time)
        delete[] time->getText();
    return 0;
}
