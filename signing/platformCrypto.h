// The attach of the cryptographic service that the service object's digests use (OpenSSL's, set
// up once per process), and whole-file reading and writing.
#pragma once

#include <cstddef>
#include <memory>

// 0; the set-up happens once per process.
int cssmInit();
// cssmInit, and 0 into the handle (the digests need no handle of their own).
int cspAttach(long* handle);
// Nothing to release.
void cspDetach(long handle);

struct FreeDelete {
    void operator()(unsigned char* p) const;
};
using FileBytes = std::unique_ptr<unsigned char[], FreeDelete>;

// The whole file: 0 with the bytes and their count; errno when it cannot be opened or read, 12
// without memory, 5 for a short read. Both outs are empty on failure.
int readFile(const char* path, FileBytes* bytes, size_t* length);
// Creates or truncates the file (mode 0600 when created; a symbolic link is not followed) and
// writes the bytes: 0, errno, or 5 for a short write.
int writeFile(const char* path, const unsigned char* bytes, size_t length);
