// The card channel: plain exchanges with one GET RESPONSE, secure messaging under the DS key with
// fresh challenges per command, selection by path and chunked reading.
#include "tokend/kormas/KORMASError.h"
#include "tokend/kormas/KORMASToken.h"

#include "pkcs11/core/secure_messaging.h"

#include <openssl/crypto.h>

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using Security::PCSC::Error;

namespace {

// Reported when an answer does not have the form the exchange requires, such as one too short for
// a status word.
constexpr LONG protoMismatch = SCARD_E_PROTO_MISMATCH;
constexpr size_t readChunk = 0xF4;

// Needs at least two bytes; exchangeAPDU checks this before calling. The bytes 90 00 give 0x9000.
uint32_t statusWord(const unsigned char* answer, size_t length) {
    return (answer[length - 2] << 8) | answer[length - 1];
}

struct FreeDelete {
    // Bytes to overwrite before the memory is freed. It stays 0 for buffers without clear data and
    // is set once the decoded size is known.
    size_t wipe = 0;
    void operator()(unsigned char* p) const {
        if (p && wipe)
            OPENSSL_cleanse(p, wipe);
        std::free(p);
    }
};
using Malloced = std::unique_ptr<unsigned char, FreeDelete>;

// True when the answer's data objects (simple TLV) hold a MAC, DO 8E.
bool hasMac(const unsigned char* data, size_t length) {
    // Moves from tag to tag by the length byte. In 87 02 AA BB 8E 04 the second object starts at 4
    // and counts if its four value bytes end within length, here 10. A MAC cut short is not
    // accepted.
    for (size_t at = 0; at + 2 <= length; at += 2 + data[at + 1])
        if (data[at] == 0x8E && at + 2 + data[at + 1] <= length)
            return true;
    return false;
}

}  // namespace

// Holds the card for the lifetime of the object, so no other client's command comes between those
// of one operation.
myPCSCTransaction::myPCSCTransaction(KORMASToken& t) : token(t) {
    try {
        token.begin();
    } catch (const Error& e) {
        if (e.error != SCARD_W_RESET_CARD)
            throw;
        Tokend::debug("card reset by another client: reconnecting");
        // A reset card has forgotten its verified PINs, so the remembered state is cleared before
        // anything can rely on it. The second begin is outside the try block, and its failure
        // reaches the caller.
        token.resetPinStatus();
        token.reconnect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                        SCARD_LEAVE_CARD);
        token.begin();
    }
}

// An exception must not leave a destructor, which may be running because of another one. The card
// is left as it is, without a reset.
myPCSCTransaction::~myPCSCTransaction() {
    try {
        token.end(SCARD_LEAVE_CARD);
    } catch (const Error&) {
    }
}

uint32_t KORMASToken::exchangeAPDU(const unsigned char* apdu, size_t length, unsigned char* answer,
                                   size_t& answerLength) {
    // answerLength is the buffer size on entry and the received length, status included, on
    // return. The size is kept because transmit overwrites it and the second exchange needs it
    // again.
    const size_t capacity = answerLength;
    // Only the header: command data may be a PIN.
    Tokend::debug("apdu %02X %02X %02X %02X, %zu bytes", apdu[0], apdu[1], length > 2 ? apdu[2] : 0,
                  length > 3 ? apdu[3] : 0, length);
    transmit(apdu, length, answer, answerLength);
    if (answerLength == 2 && answer[0] == 0x61) {
        // 61 80 announces 128 bytes, so the second answer must be 130 long; 61 00 stands for 256.
        // Any other length ends the operation with that answer's status word.
        const unsigned char expected = answer[1];
        const unsigned char getResponse[5] = {0x00, 0xC0, 0x00, 0x00, expected};
        answerLength = capacity;
        transmit(getResponse, sizeof getResponse, answer, answerLength);
        if (answerLength < 2)
            throw Error(protoMismatch);
        if (answerLength - 2 != (expected ? expected : 256u))
            throw KORMASError(statusWord(answer, answerLength));
    }
    if (answerLength < 2)
        throw Error(protoMismatch);
    Tokend::debug("sw %04X, %zu bytes", statusWord(answer, answerLength), answerLength - 2);
    return statusWord(answer, answerLength);
}

// count is the number wanted on entry and the number received on success. On failure out is left
// alone.
uint32_t KORMASToken::GetRnd(unsigned char* out, size_t& count) {
    const unsigned char apdu[5] = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(count)};
    unsigned char answer[257];
    size_t length = sizeof answer;
    uint32_t sw = exchangeAPDU(apdu, sizeof apdu, answer, length);
    if (sw != 0x9000)
        return sw;
    if (length - 2 > count)
        return 0xFFFFFFFF;
    count = length - 2;
    std::memcpy(out, answer, count);
    return 0x9000;
}

// Gives the card the host's challenge. The answer buffer has room for a status word alone, as no
// data is expected.
uint32_t KORMASToken::SetRnd(const unsigned char* bytes, size_t count) {
    unsigned char apdu[13] = {0x80, 0x86, 0x00, 0x00, static_cast<unsigned char>(count)};
    std::memcpy(apdu + 5, bytes, std::min<size_t>(count, 8));
    unsigned char answer[2];
    size_t length = sizeof answer;
    return exchangeAPDU(apdu, sizeof apdu, answer, length);
}

uint32_t KORMASToken::SMxC_exchangeAPDU(const unsigned char* apdu, size_t length,
                                        unsigned char* answer, size_t& answerLength) {
    // The fifth byte is read as the data length, so the command must contain that many bytes. One
    // byte more is optional and gives the expected answer length.
    if (length < 5 || length < 5u + apdu[4])
        throw Error(protoMismatch);
    const size_t capacity = answerLength;
    unsigned char cardChallenge[8], hostChallenge[8];
    size_t count = sizeof cardChallenge;
    // The two challenges have different roles: the card's goes into wrapping the command, the
    // host's into unwrapping the reply. Both exchanges are plain and must precede the wrapped
    // command.
    uint32_t sw = GetRnd(cardChallenge, count);
    if (sw != 0x9000)
        return sw;
    if (count != sizeof cardChallenge)
        return 0xFFFFFFFF;
    if (getrandom(hostChallenge, sizeof hostChallenge, 0) != sizeof hostChallenge)
        return 0xFFFFFFFF;
    if ((sw = SetRnd(hostChallenge, sizeof hostChallenge)) != 0x9000)
        return sw;
    const size_t lc = apdu[4];
    const unsigned le = length > 5 + lc ? apdu[5 + lc] : 0;
    size_t wrappedLength = 0;
    Malloced wrapped(securemessaging_encode(dsKey.data(), dsKey.data(), cardChallenge, apdu,
                                            apdu + 5, lc, le, &wrappedLength));
    if (!wrapped || wrappedLength == 0)
        return 0xFFFFFFFF;
    unsigned char reply[257];
    size_t replyLength = sizeof reply;
    sw = exchangeAPDU(wrapped.get(), wrappedLength, reply, replyLength);
    // A status other than 9000 is returned without touching answer, so callers must check it
    // before they look at the length.
    if (sw != 0x9000)
        return sw;
    if (replyLength == 2) {
        answerLength = std::min(capacity, replyLength);
        std::memcpy(answer, reply, answerLength);
        return 0x9000;
    }
    size_t dataLength = 0;
    int macOk = 0, valid = 0;
    Malloced data(securemessaging_decode(dsKey.data(), dsKey.data(), hostChallenge, apdu, reply,
                                         replyLength, &dataLength, &macOk, &valid));
    // Set before the first return that follows, so the decoded bytes are overwritten on each path
    // out.
    data.get_deleter().wipe = dataLength;
    if (!valid) {
        // Nothing protected came back: only the status bytes count, never unauthenticated data.
        answerLength = std::min<size_t>(capacity, 2);
        std::memcpy(answer, reply + replyLength - 2, answerLength);
        return 0x9000;
    }
    // A payload without a MAC is as unauthenticated as no payload at all.
    if (!data || !macOk || !hasMac(reply, replyLength - 2))
        return 0x6C00;
    if (capacity < 2)
        return 0x6A80;
    // Data that does not fit is cut so that the status word still has its place. A 128-byte
    // signature becomes 130 bytes, the length checkAnswer expects.
    const size_t kept = std::min(dataLength, capacity - 2);
    std::memcpy(answer, data.get(), kept);
    std::memcpy(answer + kept, reply + replyLength - 2, 2);
    answerLength = kept + 2;
    return 0x9000;
}

void KORMASToken::select(const unsigned char* path, size_t pathLength,
                         const unsigned char* fileId) {
    unsigned char apdu[128] = {0x00, 0xA4, 0x08, 0x0C};
    // The file identifier is optional; without it the selection ends at the directory. A path of 4
    // bytes and an identifier give 6 data bytes and an 11-byte command.
    const size_t lc = pathLength + (fileId ? 2 : 0);
    if (lc > sizeof apdu - 5)
        throw Security::CssmError(CSSMERR_CSP_INVALID_DATA);
    apdu[4] = static_cast<unsigned char>(lc);
    std::memcpy(apdu + 5, path, pathLength);
    if (fileId)
        std::memcpy(apdu + 5 + pathLength, fileId, 2);
    unsigned char answer[257];
    size_t length = sizeof answer;
    uint32_t sw = exchangeAPDU(apdu, 5 + lc, answer, length);
    if (sw != 0x9000)
        throw KORMASError(sw);
}

// Chunks of at most 244 bytes from offset 0. A 6Cxx answer is followed once per chunk, never past
// what is still wanted; after it the next chunk ends the read, as does a short chunk or 6B00 at an
// offset past 0 (a file ending on a chunk boundary).
void KORMASToken::readBinary(unsigned char* buffer, size_t& length) {
    const size_t wanted = length;
    size_t offset = 0, corrected = 0;
    bool correctedOnce = false;
    std::vector<unsigned char> answer;
    while (offset < wanted) {
        const size_t remaining = wanted - offset;
        const size_t le = corrected ? corrected : std::min(readChunk, remaining);
        // The offset is split over P1 and P2: the third chunk starts at 488, sent as 01 E8.
        // Offsets must stay below 0x8000, where the top bit of P1 gets another meaning. A length
        // of 256 is sent as 00.
        const unsigned char apdu[5] = {0x00, 0xB0, static_cast<unsigned char>(offset >> 8),
                                       static_cast<unsigned char>(offset),
                                       static_cast<unsigned char>(le)};
        answer.assign(remaining + 2, 0);
        size_t got = answer.size();
        const uint32_t sw = exchangeAPDU(apdu, sizeof apdu, answer.data(), got);
        // got is at least 2 here, since exchangeAPDU throws on a shorter answer.
        const size_t data = std::min(got - 2, remaining);
        if ((sw & 0xFF00) == 0x6C00) {
            // A second 6Cxx after the length was corrected would repeat without end, so it is an
            // error.
            if (corrected)
                throw KORMASError(sw);
            std::memcpy(buffer + offset, answer.data(), data);
            offset += data;
            const size_t xx = (sw & 0xFF) ? (sw & 0xFF) : 256;
            // With 500 bytes in the file, the chunk at 488 asks for 244 and gets 6C0C. The repeat
            // asks for 12 and the read ends at 500.
            corrected = std::min(xx, wanted - offset);
            correctedOnce = true;
            if (corrected == 0)
                break;
            continue;
        }
        if (sw == 0x6B00 && offset > 0)
            break;
        if (sw != 0x9000)
            throw KORMASError(sw);
        if (got - 2 > le)
            throw Error(protoMismatch);
        std::memcpy(buffer + offset, answer.data(), data);
        offset += data;
        if (data < le || correctedOnce)
            break;
    }
    // Reports what was really read, which may be less than the caller asked for.
    length = offset;
}
