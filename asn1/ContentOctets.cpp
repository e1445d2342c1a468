/*
 * Holds octets that are absent, owned or borrowed, with the reading and writing of them as OCTET
 * STRINGs. The pointer used for access is kept apart from the owning one, which is empty for
 * borrowed octets. Both readers drop the old octets first, then adopt a fresh array or borrow from
 * the buffer.
 */
#include "ContentOctets.h"

#include "Buffer.h"

#include <cstring>

namespace {

unsigned char* copyOf(const unsigned char* from, uint32_t n) {
    auto* copied = new unsigned char[n];
    if (n)
        std::memcpy(copied, from, n);
    return copied;
}

}  // namespace

ContentOctets::ContentOctets(const ContentOctets& other) {
    set(other.bytes, other.length);
}

ContentOctets::~ContentOctets() = default;

void ContentOctets::set(const unsigned char* from, uint32_t n) {
    // The copy is made before adopt frees the old array, so the source may be this object's own
    // octets. A non-null source with n of 0 gives a present, empty content.
    adopt(from ? copyOf(from, n) : nullptr, n);
}

void ContentOctets::adopt(unsigned char* from, uint32_t n) {
    owned.reset(from);
    bytes = from;
    length = from ? n : 0;
}

void ContentOctets::borrow(const unsigned char* from, uint32_t n) {
    owned.reset();
    bytes = from;
    length = from ? n : 0;
}

void ContentOctets::clear() {
    owned.reset();
    bytes = nullptr;
    length = 0;
}

int ContentOctets::read(Buffer* b, bool inPlace) {
    clear();
    if (!inPlace) {
        unsigned char* read;
        uint32_t n;
        int result = b->readOctetString(&read, &n);
        // Adopted before the result is looked at, so the reader has to set both outputs on failure
        // too.
        adopt(read, n);
        return result;
    }
    const unsigned char* found;
    uint32_t n;
    int result = b->readOctetStringInPlace(&found, &n);
    // Here 2 says that the octets are a new array, which must be owned rather than borrowed;
    // callers still see only 1 or 0.
    if (result == 2) {
        // A constructed string, joined into a new array.
        adopt(const_cast<unsigned char*>(found), n);
        return 1;
    }
    borrow(found, n);
    return result;
}

int ContentOctets::readTagged(Buffer* b, unsigned char tag, bool inPlace) {
    clear();
    if (!inPlace) {
        unsigned char* read;
        uint32_t n;
        int result = b->readOctetStringTagged(&read, &n, tag);
        adopt(read, n);
        return result;
    }
    const unsigned char* found;
    uint32_t n;
    int result = b->readOctetStringTaggedInPlace(&found, &n, tag);
    borrow(found, n);
    return result;
}

unsigned char* ContentOctets::copy() const {
    return bytes ? copyOf(bytes, length) : nullptr;
}

void ContentOctets::write(Buffer* b, unsigned char tag) const {
    b->writeOctetStringTagged(bytes, length, tag);
}

uint32_t ContentOctets::writtenLength(Buffer* b, unsigned char tag) const {
    return b->octetStringTaggedEncodedLength(bytes, length, tag);
}
