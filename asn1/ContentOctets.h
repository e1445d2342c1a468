// The octets of a content (a document, an encapsulated or an encrypted content): absent, owned,
// or borrowed from the Buffer an in-place decode read them from, so that a document as large as
// the file is not copied. A borrowed content is valid while that Buffer's storage is. A copy
// always owns its octets, so it outlives the Buffer.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;

class ContentOctets {
public:
    ContentOctets() = default;
    ContentOctets(const ContentOctets& other);
    ContentOctets& operator=(const ContentOctets&) = delete;
    ~ContentOctets();

    // An owned copy of n bytes; null makes the content absent.
    void set(const unsigned char* bytes, uint32_t n);
    // Takes an array made with new[].
    void adopt(unsigned char* bytes, uint32_t n);
    // Points at n bytes of a decoded Buffer's storage; null makes the content absent.
    void borrow(const unsigned char* bytes, uint32_t n);
    void clear();

    // An OCTET STRING: primitive, constructed (its segments joined into owned storage) or NULL
    // for none. In place, a primitive string is borrowed; otherwise it is copied. 1 or 0.
    int read(Buffer* b, bool inPlace);
    // A primitive string under an implicit tag, or NULL for none; borrowed or copied as above.
    int readTagged(Buffer* b, unsigned char tag, bool inPlace);

    // New copy (delete[] by the caller), null when absent.
    unsigned char* copy() const;
    const unsigned char* peek() const { return bytes; }
    uint32_t size() const { return length; }
    bool present() const { return bytes != nullptr; }
    bool isBorrowed() const { return bytes && !owned; }

    // The OCTET STRING under the tag; NULL (05 00) when absent.
    void write(Buffer* b, unsigned char tag) const;
    uint32_t writtenLength(Buffer* b, unsigned char tag) const;

private:
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> owned;
};
