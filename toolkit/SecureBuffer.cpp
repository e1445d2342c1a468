/*
 * Adds cryptography to a byte buffer by handing its content to a device it points to. Digest and
 * signature calls check a range, then feed it to the device whole or in pieces. Encryption and
 * sealing return a new array, while decryption and unsealing pass their result to replaceWith,
 * which makes it the buffer's content with the read position at 0. The algorithm choice is
 * forwarded to the device, not kept here. Without a device, these operations return null or 0.
 */
#include "SecureBuffer.h"

#include "BitString.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "WipedArray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

SecureBuffer::SecureBuffer(CryptoDevice* device) : device(device) {
    markSecret();
}

SecureBuffer::SecureBuffer(CryptoDevice* device, uint32_t capacity)
    : Buffer(capacity), device(device) {
    markSecret();
}

// Both buffers then point to the same device, so a multi-step digest or signature begun through
// one must not be mixed with work through the other.
SecureBuffer::SecureBuffer(const SecureBuffer& other) : Buffer(other), device(other.device) {}

unsigned char SecureBuffer::replaceWith(unsigned char* bytes, CK_ULONG n) {
    // Ownership is taken before any check, so the array is wiped and freed on refusal as well as
    // on success.
    WipedArray<unsigned char> taken(bytes, WipedDelete{n});
    // A null array, the sign of a failed decryption, is refused before the wipe, so the present
    // content survives. A length above UINT32_MAX would be cut short by the 32-bit casts below.
    if (!taken || n > UINT32_MAX)
        return 0;
    wipe();
    // Grown while empty, so that the new content is copied once.
    reserve(uint32_t(n));
    appendBytes(taken.get(), uint32_t(n));
    setPosition(0);
    return 255;
}

// ---- Selection ----------------------------------------------------------------------------------

unsigned char SecureBuffer::selectDigest(const AlgorithmIdentifier* algorithm) {
    return device ? device->selectDigest(algorithm) : 0;
}

unsigned char SecureBuffer::selectSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    return device ? device->selectSignatureAlgorithm(algorithm) : 0;
}

unsigned char SecureBuffer::selectKeyAlgorithm(const AlgorithmIdentifier* algorithm) {
    return device ? device->selectKeyAlgorithm(algorithm) : 0;
}

void SecureBuffer::selectCipher(const AlgorithmIdentifier* algorithm) {
    if (device)
        device->selectCipher(algorithm);
}

// ---- Digests and signatures ---------------------------------------------------------------------

bool SecureBuffer::validRange(uint32_t from, uint32_t to) const {
    // Testing from <= to keeps the callers' to - from from wrapping below zero; equal ends are a
    // valid empty range. The device is tested here too, so callers use it without a check of their
    // own.
    return device && from <= to && to <= getLength();
}

// Whether one call suffices depends on the whole length, not on the range.
DigestInfo* SecureBuffer::digestSpan(uint32_t from, uint32_t to) {
    if (!validRange(from, to))
        return nullptr;
    // A short range of a long buffer therefore still takes the init, update and final route.
    if (getLength() <= oneCallLimit)
        return device->digest(getData() + from, to - from);
    if (device->digestInit() != CKR_OK)
        return nullptr;
    // The step equals the size just sent, so at ends exactly on to and cannot overshoot. If
    // pieceLength were 100, the range 0 to 250 would go out as 100, 100 and 50. An empty range
    // sends no update at all.
    for (uint32_t at = from; at < to; at += std::min(pieceLength, to - at)) {
        if (device->digestUpdate(getData() + at, std::min(pieceLength, to - at)) != CKR_OK)
            return nullptr;
    }
    return device->digestFinal();
}

DigestInfo* SecureBuffer::digest() {
    return digestSpan(0, getLength());
}

DigestInfo* SecureBuffer::digestFrom(uint32_t offset) {
    return digestSpan(offset, getLength());
}

DigestInfo* SecureBuffer::digestToPosition() {
    return digestSpan(0, getPosition());
}

DigestInfo* SecureBuffer::digestFromToPosition(uint32_t offset) {
    return digestSpan(offset, getPosition());
}

DigestInfo* SecureBuffer::digestRange(uint32_t from, uint32_t to) {
    if (!validRange(from, to))
        return nullptr;
    // One device call whatever the size, unlike digestSpan.
    return device->digest(getData() + from, to - from);
}

DigestInfo* SecureBuffer::digestRangeInPieces(uint32_t from, uint32_t to, uint32_t pieceSize) {
    // A piece size of 0 would never advance the loop, so it is refused before the device starts a
    // digest.
    if (!validRange(from, to) || pieceSize == 0 || device->digestInit() != CKR_OK)
        return nullptr;
    uint32_t at = from;
    // Comparing the remainder, not at + pieceSize, avoids 32-bit overflow. The loop leaves the
    // last piece, full or partial, to the call below: 0 to 250 by 100 sends 100 and 100 here and
    // 50 there, while 0 to 200 sends 100 here and 100 there. An empty range still makes one update
    // of 0 bytes.
    for (; to - at > pieceSize; at += pieceSize) {
        if (device->digestUpdate(getData() + at, pieceSize) != CKR_OK)
            return nullptr;
    }
    if (device->digestUpdate(getData() + at, to - at) != CKR_OK)
        return nullptr;
    return device->digestFinal();
}

// Whether one call suffices depends on the range.
BitString* SecureBuffer::signSpan(uint32_t from, uint32_t to) {
    if (!validRange(from, to))
        return nullptr;
    if (to - from <= oneCallLimit)
        return device->sign(getData() + from, to - from);
    // The signature is built up inside the device between these calls, and a failed step ends it
    // with null.
    if (device->signInit() != CKR_OK)
        return nullptr;
    for (uint32_t at = from; at < to; at += std::min(pieceLength, to - at)) {
        if (device->signUpdate(getData() + at, std::min(pieceLength, to - at)) != CKR_OK)
            return nullptr;
    }
    return device->signFinal();
}

BitString* SecureBuffer::sign() {
    return signSpan(0, getLength());
}

BitString* SecureBuffer::signFrom(uint32_t offset) {
    return signSpan(offset, getLength());
}

uint32_t SecureBuffer::signatureEncodedLength() const {
    return bitStringEncodedLength(128);
}

// ---- Encryption ---------------------------------------------------------------------------------

unsigned char* SecureBuffer::encryptFor(const SubjectPublicKeyInfo* recipient,
                                        CK_ULONG* outLength) {
    if (!device)
        return nullptr;
    // Goes in as the content length and comes back as the length of the result.
    CK_ULONG n = getLength();
    unsigned char* encrypted = device->encryptWithPublicKeyInfo(getData(), &n, recipient);
    // On failure the caller's length is left untouched.
    if (encrypted && outLength)
        *outLength = n;
    return encrypted;
}

unsigned char SecureBuffer::decryptInto(const unsigned char* data, CK_ULONG length) {
    if (!device)
        return 0;
    CK_ULONG n = length;
    unsigned char* plain = device->decrypt(data, &n);
    // By now n is the plaintext length; a null result is turned into 0 by replaceWith, with the
    // old content kept.
    return replaceWith(plain, n);
}

unsigned char SecureBuffer::decryptWithPublicKeyInfo(const unsigned char* data, CK_ULONG length,
                                                     const SubjectPublicKeyInfo* sender) {
    if (!device)
        return 0;
    CK_ULONG n = length;
    return replaceWith(device->decryptWithPublicKeyInfo(data, &n, sender), n);
}

unsigned char* SecureBuffer::encryptWithPassword(const unsigned char* password,
                                                 unsigned passwordLength, CK_ULONG* outLength) {
    if (!device)
        return nullptr;
    CK_ULONG n = getLength();
    unsigned char* encrypted = device->encryptWithPassword(getData(), &n, password, passwordLength);
    if (encrypted && outLength)
        *outLength = n;
    return encrypted;
}

unsigned char SecureBuffer::decryptWithPassword(const unsigned char* password,
                                                unsigned passwordLength, const unsigned char* data,
                                                CK_ULONG length) {
    if (!device)
        return 0;
    CK_ULONG n = length;
    unsigned char* plain = device->decryptWithPassword(data, &n, password, passwordLength);
    return replaceWith(plain, n);
}

// ---- Sealed storage -----------------------------------------------------------------------------

unsigned char* SecureBuffer::sealedCopy(CK_ULONG* outLength) {
    CK_ULONG n = getLength();
    if (outLength)
        *outLength = n;
    // The device needs somewhere to write the sealed length, so the local n serves when the caller
    // passes no pointer.
    return device ? device->sealData(getData(), getLength(), outLength ? outLength : &n) : nullptr;
}

unsigned char SecureBuffer::unsealFrom(const unsigned char* data, CK_ULONG length) {
    if (!device)
        return 0;
    CK_ULONG n = 0;
    unsigned char* unsealed = device->unsealData(data, length, &n);
    return replaceWith(unsealed, n);
}

unsigned char SecureBuffer::saveSealed(const char* path) {
    if (!device || !path)
        return 0;
    CK_ULONG n = 0;
    // Sealing comes before the open, because O_TRUNC would otherwise empty an existing file even
    // when sealing fails.
    unsigned char* bytes = device->sealData(getData(), getLength(), &n);
    WipedArray<unsigned char> sealed(bytes, WipedDelete{n});
    if (!sealed)
        return 0;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; mode 0600
    // applies only to a newly created file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(::fdopen(fd, "wb"), std::fclose);
    // fdopen takes over the descriptor only when it succeeds, so here it must be closed by hand.
    if (!file) {
        ::close(fd);
        return 0;
    }
    // An older file keeps its mode when truncated.
    if (::fchmod(fd, 0600) != 0 || std::fwrite(sealed.get(), 1, n, file.get()) != n)
        return 0;
    // Buffered bytes may reach the file only at fclose, so its result decides success. release()
    // stops the deleter from closing the file a second time.
    return std::fclose(file.release()) == 0 ? 255 : 0;
}

unsigned char SecureBuffer::loadSealed(const char* path) {
    if (!device)
        return 0;
    Buffer file;
    if (!file.loadFile(path))
        return 0;
    // The old content goes once the file could be read in its place.
    wipe();
    reserve(file.getLength());
    appendBytes(file.getData(), file.getLength());
    CK_ULONG n = 0;
    // The sealed bytes are already this buffer's content, so if unsealing fails they stay in it,
    // whereas a failed unsealFrom keeps the earlier content.
    unsigned char* unsealed = device->unsealData(getData(), getLength(), &n);
    return replaceWith(unsealed, n);
}
