// A Buffer bound to a CryptoDevice: digests, signatures and encryption of its content, or of a
// range of it, through the device. Contents above 0x7FFFF bytes reach the token in pieces of
// 0x80000 bytes through the multi-part calls, never in one call; the content is never copied for
// that.
//
// The content is secret from the start (plaintext to encrypt, decrypted keys): every storage the
// buffer lets go of is wiped as in any buffer marked secret, and so are the old content when a
// decryption or a sealed load replaces it and the device's arrays before they are freed. Memory
// attached by the caller is never written.
#pragma once

#include "Buffer.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>

class AlgorithmIdentifier;
class BitString;
class CryptoDevice;
class DigestInfo;
class SubjectPublicKeyInfo;

class SecureBuffer : public Buffer {
public:
    // At most this many bytes go to the token in one call.
    static constexpr uint32_t oneCallLimit = 0x7FFFF;
    static constexpr uint32_t pieceLength = 0x80000;

    // No storage.
    explicit SecureBuffer(CryptoDevice* device);
    SecureBuffer(CryptoDevice* device, uint32_t capacity);
    // Buffer's copy (storage of the same capacity, no content) bound to the same device.
    SecureBuffer(const SecureBuffer& other);

    CryptoDevice* getDevice() const { return device; }

    // ---- Selection on the device ----------------------------------------------------------------

    unsigned char selectDigest(const AlgorithmIdentifier* algorithm);
    unsigned char selectSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    unsigned char selectKeyAlgorithm(const AlgorithmIdentifier* algorithm);
    void selectCipher(const AlgorithmIdentifier* algorithm);

    // ---- Digests (new DigestInfo; null on failure or for a range outside [0, length]) -----------

    // One call when the whole length is at most oneCallLimit, else in pieces.
    DigestInfo* digest();                               // [0, length)
    DigestInfo* digestFrom(uint32_t offset);            // [offset, length)
    DigestInfo* digestToPosition();                     // [0, position)
    DigestInfo* digestFromToPosition(uint32_t offset);  // [offset, position)
    // Always in one call.
    DigestInfo* digestRange(uint32_t from, uint32_t to);
    // Multi-part in pieces of the given size, the last one possibly empty.
    DigestInfo* digestRangeInPieces(uint32_t from, uint32_t to, uint32_t pieceSize);

    // ---- Signatures with the device's current private key (one call when the range is at most
    // oneCallLimit bytes) ---------------------------------------------------------------------

    BitString* sign();                     // [0, length)
    BitString* signFrom(uint32_t offset);  // [offset, length)
    // Encoded size of the BIT STRING of a 1024-bit signature: 132.
    uint32_t signatureEncodedLength() const;

    // ---- Encryption -----------------------------------------------------------------------------

    // The content encrypted for the recipient's RSA key.
    unsigned char* encryptFor(const SubjectPublicKeyInfo* recipient, CK_ULONG* outLength);
    // The device's current private key decrypts; the plaintext replaces the content.
    unsigned char decryptInto(const unsigned char* data, CK_ULONG length);
    // Not available: 0.
    unsigned char decryptWithPublicKeyInfo(const unsigned char* data, CK_ULONG length,
                                           const SubjectPublicKeyInfo* sender);
    // With the cipher and password parameters selected on the device beforehand.
    unsigned char* encryptWithPassword(const unsigned char* password, unsigned passwordLength,
                                       CK_ULONG* outLength);
    // The plaintext replaces the content; a failure leaves the content as it was.
    unsigned char decryptWithPassword(const unsigned char* password, unsigned passwordLength,
                                      const unsigned char* data, CK_ULONG length);

    // ---- Sealed storage through the device's seal hooks -----------------------------------------

    unsigned char* sealedCopy(CK_ULONG* outLength);
    unsigned char unsealFrom(const unsigned char* data, CK_ULONG length);
    // The sealed content into a file created or truncated with mode 0600, never through a
    // symbolic link; 0 (the file untouched) when the device seals nothing.
    unsigned char saveSealed(const char* path);
    // The file's content, then the device's unsealed bytes in its place; 0 when the file cannot
    // be read or nothing is unsealed (the content then holds the file's bytes).
    unsigned char loadSealed(const char* path);

private:
    bool validRange(uint32_t from, uint32_t to) const;
    DigestInfo* digestSpan(uint32_t from, uint32_t to);
    BitString* signSpan(uint32_t from, uint32_t to);
    // Device arrays (new[]) taken over; wiped before they are freed.
    unsigned char replaceWith(unsigned char* bytes, CK_ULONG n);

    CryptoDevice* device;
};
