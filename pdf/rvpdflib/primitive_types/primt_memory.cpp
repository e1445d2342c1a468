// Allocation of the library: a caller never sees a null result except for the empty cases.
#include "primt_base.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Wraps the C heap so that a failed allocation or a bad size aborts, leaving callers no
// out-of-memory path to handle. The array forms check the product against INT_MAX before
// multiplying, and the zlib hooks go through the same functions.
void* rvpdf_malloc(int size) {
    if (size < 0)
        abort();
    void* p = malloc(size ? size_t(size) : 1);
    if (!p)
        abort();
    return p;
}

static bool array_size_ok(int n, int size) {
    // Dividing keeps the test itself from overflowing: size 8 allows n up to 268435455.
    return n >= 0 && size >= 0 && (size == 0 || n <= INT_MAX / size);
}

void* rvpdf_malloc_array(int n, int size) {
    if (n == 0 || size == 0)
        return nullptr;
    if (!array_size_ok(n, size))
        abort();
    void* p = malloc(size_t(n) * size_t(size));
    if (!p)
        abort();
    return p;
}

void* rvpdf_realloc_array(void* p, int n, int size) {
    // Resizing to nothing frees the block, so the caller must not use p afterwards.
    if (n == 0 || size == 0) {
        free(p);
        return nullptr;
    }
    if (!array_size_ok(n, size))
        abort();
    void* np = realloc(p, size_t(n) * size_t(size));
    if (!np)
        abort();
    return np;
}

void rvpdf_free(void* p) {
    free(p);
}

char* rvpdf_strdup(const char* s) {
    size_t len = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(len));
    if (!p)
        abort();
    memcpy(p, s, len);
    return p;
}

void* rvpdf_zalloc(void*, unsigned items, unsigned size) {
    // Larger counts would turn negative in the casts to int below.
    if (items > unsigned(INT_MAX) || size > unsigned(INT_MAX))
        abort();
    return rvpdf_malloc_array(int(items), int(size));
}

void rvpdf_zfree(void*, void* p) {
    rvpdf_free(p);
}
