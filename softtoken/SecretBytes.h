#pragma once
// Byte arrays that hold keys, passwords and derived blocks: their storage is overwritten before
// it goes back to the heap, also when a vector grows.

#include <cstddef>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace nexa {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }

    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Overwrites key material that lives outside a SecretBytes (stack blocks, schedules).
inline void wipe(void* p, std::size_t n) {
    OPENSSL_cleanse(p, n);
}

}  // namespace nexa
