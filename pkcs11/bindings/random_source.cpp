#include "pkcs11/bindings/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace nexa::lua {

void RandomBytes(unsigned char* out, size_t length) {
    while (length > 0) {
        const ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            // Only a signal can interrupt the blocking call; anything else means no kernel
            // generator, and no key may then be made at all.
            if (errno == EINTR)
                continue;
            abort();
        }
        out += n;
        length -= size_t(n);
    }
}

void RandomBytesBelow255(unsigned char* out, size_t length) {
    RandomBytes(out, length);
    for (size_t i = 0; i < length; ++i)
        while (out[i] == 0xFF)
            RandomBytes(out + i, 1);
}

}  // namespace nexa::lua
