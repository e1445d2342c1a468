// Arrays made with new[] that may hold secrets: the number of bytes the deleter is given is zeroed
// before the array is freed; 0 frees it as it stands, for content that is not secret.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>

struct WipedDelete {
    size_t bytes = 0;

    template <class T>
    void operator()(T* p) const {
        if (p && bytes)
            OPENSSL_cleanse(p, bytes);
        delete[] p;
    }
};

template <class T>
using WipedArray = std::unique_ptr<T[], WipedDelete>;
