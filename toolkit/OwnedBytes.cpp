/*
 * Manages one heap array through copying, handing over and release; set and the destructor both
 * end in clear, which wipes before freeing.
 */
#include "OwnedBytes.h"

#include <openssl/crypto.h>

#include <cstring>

OwnedBytes::OwnedBytes(const OwnedBytes& other) {
    set(other.bytes, other.length);
}

OwnedBytes& OwnedBytes::operator=(const OwnedBytes& other) {
    if (this != &other)
        set(other.bytes, other.length);
    return *this;
}

OwnedBytes::~OwnedBytes() {
    clear();
}

void OwnedBytes::set(const unsigned char* from, uint32_t n) {
    // The copy is made before adopt clears the old array, so the source may lie inside it.
    adopt(from ? copyOf(from, n) : nullptr, n);
}

void OwnedBytes::adopt(unsigned char* from, uint32_t n) {
    clear();
    bytes = from;
    length = from ? n : 0;
}

void OwnedBytes::clear() {
    if (bytes)
        OPENSSL_cleanse(bytes, length);
    delete[] bytes;
    bytes = nullptr;
    length = 0;
}

unsigned char* OwnedBytes::release() {
    unsigned char* out = bytes;
    bytes = nullptr;
    length = 0;
    return out;
}

unsigned char* OwnedBytes::copy() const {
    return bytes ? copyOf(bytes, length) : nullptr;
}

unsigned char* OwnedBytes::copyOf(const unsigned char* from, uint32_t n) {
    // Zero bytes still give a non-null array, which keeps an empty value distinct from an absent
    // one.
    auto* out = new unsigned char[n];
    if (n)
        std::memcpy(out, from, n);
    return out;
}
