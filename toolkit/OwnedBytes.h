// An owned byte array that may be absent (salts, IVs, digests, key parts). The bytes are wiped
// before they are freed or replaced, so key material never lingers in freed memory.
#pragma once

#include <cstdint>

class OwnedBytes {
public:
    OwnedBytes() = default;
    OwnedBytes(const OwnedBytes& other);
    OwnedBytes& operator=(const OwnedBytes& other);
    ~OwnedBytes();

    // A copy of n bytes; null bytes make the array absent.
    void set(const unsigned char* bytes, uint32_t n);
    // Takes an array made with new[]; null makes the array absent.
    void adopt(unsigned char* bytes, uint32_t n);
    void clear();
    // Gives up the array (delete[] by the caller); the object becomes absent.
    unsigned char* release();
    // New copy (delete[] by the caller), null when absent.
    unsigned char* copy() const;
    const unsigned char* get() const { return bytes; }
    unsigned char* get() { return bytes; }
    uint32_t size() const { return length; }
    bool present() const { return bytes != nullptr; }

private:
    static unsigned char* copyOf(const unsigned char* from, uint32_t n);

    unsigned char* bytes = nullptr;
    uint32_t length = 0;
};
