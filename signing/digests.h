// OpenSSL's start for the signing services, and the digests they take of files and bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_st EVP_MD;

// Loads OpenSSL's error strings and algorithms and ignores SIGPIPE, once per process. Nothing is
// cleaned up afterwards: OpenSSL 3 cannot start again after its clean-up.
void openSslStart();

// openSslStart, and the legacy provider beside the default one (RC2, single DES and the other old
// ciphers of PKCS#12 files), loaded once and kept.
void openSslLegacyStart();

// The digest named "SHA1", "SHA256" or "RIPEMD160"; null for any other name.
const EVP_MD* digestByName(const char* name);

// The digest of the whole file streamed through it, written to out (EVP_MAX_MD_SIZE bytes) with
// its length; false when the file cannot be read to its end. The byte count read goes to *size.
bool digestFile(const char* path, const EVP_MD* md, unsigned char* out, unsigned int* length,
                uint64_t* size);
bool digestBytes(const unsigned char* bytes, size_t n, const EVP_MD* md, unsigned char* out,
                 unsigned int* length);

using Sha256 = std::array<unsigned char, 32>;
Sha256 sha256Of(const unsigned char* bytes, size_t n);

// Two lower-case hex digits per byte.
std::string hexText(const unsigned char* bytes, size_t n);
