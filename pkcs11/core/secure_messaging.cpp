// The codec keeps nothing between calls. Its trace records name steps, lengths, the nonce and the
// MACs, never the payload: the keys behind it are known to whoever holds a module, so a logged
// cipher text would be as readable as the plain text.
#include "pkcs11/core/secure_messaging.h"

#include "pkcs11/core/clog.h"
#include "pkcs11/core/des.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Deleter that clears the bytes before freeing them. explicit_bzero is used because a compiler may
// drop a plain memset on memory that is about to be freed. The size must not exceed the
// allocation; unique_ptr skips the deleter for a null pointer.
struct FreeWiped {
    size_t size;
    void operator()(unsigned char* p) const {
        explicit_bzero(p, size);
        free(p);
    }
};
using Wiped = std::unique_ptr<unsigned char, FreeWiped>;

// A buffer of at least one byte that is wiped when it goes; null on no memory.
Wiped allocate(size_t size) {
    // malloc(0) may return null, which callers would take for lack of memory, so one byte is the
    // minimum. The contents start uninitialised.
    return Wiped(static_cast<unsigned char*>(malloc(size ? size : 1)), FreeWiped{size});
}

void TRACE_SM(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TRACE_SM(const char* format, ...) {
    char text[16384];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had. A longer text is cut to 16383
    // bytes, and an empty or failed one makes no record.
    if (n > 0)
        cLogTraceRecord(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

// Every byte as two upper-case digits and a blank.
void TRACE_SM_MEM(const unsigned char* data, size_t length) {
    if (length == 0)
        return;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(3 * length);
    for (size_t i = 0; i < length; ++i) {
        // High digit first: 0x3F becomes "3F ", three characters, which is why 3 * length is
        // reserved.
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 15];
        text += ' ';
    }
    cLogTraceRecord(text.data(), text.size());
}

// Holds the key schedule for one scope and wipes it at the end. Copying is disabled so that no
// second schedule is made by accident.
struct TripleDes {
    des3_context ctx;
    explicit TripleDes(const unsigned char key[24]) {
        des3_set_3keys(&ctx, key, key + 8, key + 16);
    }
    ~TripleDes() { explicit_bzero(&ctx, sizeof ctx); }
    TripleDes(const TripleDes&) = delete;
    TripleDes& operator=(const TripleDes&) = delete;
};

// 3DES-CBC from a zero IV, in place, over whole blocks.
void doencrypt(const unsigned char key[24], unsigned char* data, size_t length, bool encrypt) {
    const TripleDes des(key);
    unsigned char chain[8] = {};
    // A tail shorter than 8 bytes is left as it is, so callers pad or check the length first.
    for (size_t at = 0; at + 8 <= length; at += 8) {
        unsigned char* block = data + at;
        if (encrypt) {
            for (int i = 0; i < 8; ++i)
                block[i] ^= chain[i];
            des3_encrypt(&des.ctx, block, block);
            std::memcpy(chain, block, 8);
        } else {
            // Decryption overwrites the block in place, yet the next block needs this cipher text
            // as its chain value, so it is saved first.
            unsigned char cipher[8];
            std::memcpy(cipher, block, 8);
            des3_decrypt(&des.ctx, block, block);
            for (int i = 0; i < 8; ++i)
                block[i] ^= chain[i];
            std::memcpy(chain, cipher, 8);
        }
    }
    explicit_bzero(chain, sizeof chain);
}

// Walks the objects from the start; calls visit(offset, tag, length) for each whole one until it
// returns true. Returns false when an object reaches past the data.
template <class Visit>
bool walkObjects(const unsigned char* data, size_t length, Visit visit) {
    for (size_t at = 0; at < length;) {
        // The first test makes the length byte readable and keeps the subtraction from wrapping.
        // For the three bytes 87 05 01 one value byte remains where five are announced, so the
        // walk fails.
        if (length - at < 2 || length - at - 2 < data[at + 1])
            return false;
        // Stopping here reports success without looking at the objects behind this one; only a
        // visitor that never returns true checks the whole structure.
        if (visit(at, data[at], size_t(data[at + 1])))
            return true;
        // An object with an empty value still advances by 2, so the loop ends for every input.
        at += 2 + data[at + 1];
    }
    return true;
}

// The visitor never stops the walk, so 1 means that the objects fill the data exactly. Decode runs
// this first, and its later searches over the same bytes therefore meet only whole objects.
int TLV_Check(const unsigned char* data, size_t length) {
    if (!data || length < 2)
        return 0;
    if (!walkObjects(data, length, [](size_t, unsigned char, size_t) { return false; })) {
        TRACE_SM("TLV_Check(): invalid structure\n");
        return 0;
    }
    return 1;
}

// The first object with the tag: its offset, or -1 (also for data that stops inside an object
// before the tag is met).
long findObject(unsigned char tag, const unsigned char* data, size_t length) {
    // In 81 02 AA BB 8E 08 ... the first object takes 4 bytes, so a search for 0x8E gives offset
    // 4. The offset points at the tag, with the length one byte on and the value two.
    long found = -1;
    const bool whole = walkObjects(data, length, [&](size_t at, unsigned char t, size_t) {
        if (t != tag)
            return false;
        found = long(at);
        return true;
    });
    if (!whole)
        TRACE_SM("TLV_Extract(): invalid structure\n");
    return found;
}

// Zero padding up to whole blocks (none when already whole).
Wiped ISO9797_mac_pad(const unsigned char* data, size_t* length) {
    if (!length || (!data && *length)) {
        TRACE_SM("ISO9797_mac_pad(): invalid arguments!\n");
        return Wiped(nullptr, FreeWiped{0});
    }
    // Rounds up to a multiple of 8: 13 becomes 16, while 16 stays 16 and 0 stays 0.
    const size_t padded = (*length + 7) / 8 * 8;
    Wiped out = allocate(padded);
    if (!out) {
        TRACE_SM("ISO9797_mac_pad(): out of memory!\n");
        return out;
    }
    // data may be null when the length is 0, and memcpy must not be given a null pointer even for
    // no bytes.
    if (*length)
        std::memcpy(out.get(), data, *length);
    std::memset(out.get() + *length, 0, padded - *length);
    *length = padded;
    return out;
}

// Padding method 2: 80 then zeros, 1 to 8 bytes.
Wiped ISO9797_enc_pad(const unsigned char* data, size_t* length) {
    if (!length || (!data && *length)) {
        TRACE_SM("ISO9797_enc_pad(): invalid arguments!\n");
        return Wiped(nullptr, FreeWiped{0});
    }
    // At least one byte is added, since the mark needs room: 13 becomes 16, and 16 becomes 24.
    const size_t padded = *length - *length % 8 + 8;
    Wiped out = allocate(padded);
    if (!out) {
        TRACE_SM("ISO9797_enc_pad(): out of memory!\n");
        return out;
    }
    if (*length)
        std::memcpy(out.get(), data, *length);
    out.get()[*length] = 0x80;
    // The count is 0 when the mark already fills the last byte of the block, as with 7 bytes of
    // data.
    std::memset(out.get() + *length + 1, 0, padded - *length - 1);
    *length = padded;
    return out;
}

// The position of the last 0x80 byte of method-2 padded data, or -1.
long ISO9797_enc_padded_ActualLen(const unsigned char* data, size_t length) {
    if (!data) {
        TRACE_SM("ISO9797_enc_padded_ActualLen(): invalid arguments!\n");
        return -1;
    }
    if (length == 0 || length % 8 != 0) {
        TRACE_SM("ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n");
        return -1;
    }
    // Searching from the end matters because the payload may itself contain 0x80; behind the
    // padding's own mark there are only zeros, so the mark is met first.
    for (size_t i = length; i-- > 0;)
        if (data[i] == 0x80)
            return long(i);
    TRACE_SM("ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!\n");
    return -1;
}

// CLA' INS P1 P2 00 00 00 00, behind the nonce when there is one; the block's length.
size_t headerBlock(const unsigned char* nonce, const unsigned char* apdu, unsigned char out[16]) {
    // The block is 8 bytes long, or 16 with a nonce, so out must have room for 16.
    size_t at = 0;
    if (nonce) {
        std::memcpy(out, nonce, 8);
        at = 8;
    }
    // Keeps the high half of the class byte and sets the low half to C: 00 becomes 0C, 80 becomes
    // 8C. Encode writes the same byte into the command, so the MAC matches the header that is
    // sent.
    out[at] = (apdu[0] & 0xF0) | 0x0C;
    std::memcpy(out + at + 1, apdu + 1, 3);
    std::memset(out + at + 4, 0, 4);
    return at + 8;
}

unsigned char protectedLe(unsigned le) {
    if (le == 0)
        return 0;
    // An answer of le bytes grows by at most 21: 3 bytes in front of the cipher text, up to 8 of
    // padding and 10 for the MAC object. So 16 becomes 37 and 233 becomes 254; from 234 on the
    // result is 255, the most the byte holds short of 0, which is kept for le 0.
    return le <= 233 ? (unsigned char)(le + 21) : 0xFF;
}

// The header block followed by the data object zero-padded to whole blocks; *length its size.
Wiped macInput(const unsigned char* header, size_t headerLength, const unsigned char* object,
               size_t objectLength, size_t* length) {
    *length = headerLength + (objectLength + 7) / 8 * 8;
    Wiped input = allocate(*length);
    if (input) {
        // These zeros are the padding behind the object. An 8-byte header and a 19-byte object
        // give 8 + 24 = 32 bytes, already whole blocks, so the MAC routine adds none of its own.
        std::memset(input.get(), 0, *length);
        std::memcpy(input.get(), header, headerLength);
        std::memcpy(input.get() + headerLength, object, objectLength);
    }
    return input;
}

// Computes the MAC that a response should carry, from the plain command's header and the payload
// object as received, tag and length included. On false, mac may be left unset and must not be
// read.
bool macOfResponse(const unsigned char macKey[24], const unsigned char* nonce,
                   const unsigned char* apdu, const unsigned char* object, size_t objectLength,
                   unsigned char mac[8]) {
    if (nonce) {
        TRACE_SM("MAC: adding the nonce block...\n");
        TRACE_SM_MEM(nonce, 8);
        TRACE_SM("\n");
    }
    TRACE_SM("MAC: adding the APDU's header block...\n");
    unsigned char header[16];
    const size_t headerLength = headerBlock(nonce, apdu, header);
    TRACE_SM("MAC: adding response data object: %zu\n", objectLength);
    size_t length;
    const Wiped input = macInput(header, headerLength, object, objectLength, &length);
    TRACE_SM("MAC: MACing...\n");
    if (!input || !MAC3_ISO9797_mac_padded(macKey, input.get(), length, mac))
        return false;
    TRACE_SM("MAC: MAC value:\n");
    TRACE_SM_MEM(mac, 8);
    TRACE_SM("\n");
    return true;
}

// The payload objects, tried in order; the search stops at the first of them present.
struct PayloadSearch {
    unsigned char tag;
    const char* missing;
};
// The order decides the outcome: the first tag present wins, and decode accepts only 0x87 and
// 0x81. A response holding both 0x86 and 0x81 stops at 0x86 and yields null.
constexpr PayloadSearch kPayloadOrder[] = {
    {0x87, "securemessaging_decode: not a 0x87 pbEncMACed\n"},
    {0x86, "securemessaging_decode: not a 0x86 pbEncObject\n"},
    {0x81, "securemessaging_decode: not a 0x81 pbPlainMACed\n"},
    {0x80, "securemessaging_decode: not a 0x80 pbPlainObject\n"},
};

Wiped decipherPayload(const unsigned char encKey[24], const unsigned char* value, size_t length,
                      size_t* outLength) {
    // The value is one leading byte followed by cipher text, so the smallest usable one is 1 + 8 =
    // 9 bytes.
    if (length < 9) {
        TRACE_SM("DECRYPT: no cipher text: %zu\n", length);
        return Wiped(nullptr, FreeWiped{0});
    }
    size_t plainLength = length - 1;
    TRACE_SM("DECRYPT: decrypting data: %zu\n", plainLength);
    // plainLength goes in as the cipher text's length and comes back as the plain text's: a
    // 17-byte value gives 16 going in and, for 13 bytes of data, 13 coming out.
    unsigned char* plain = ISO9797_dec_padded_TripleDes(encKey, value + 1, &plainLength);
    TRACE_SM("DECRYPT: decrypted data: %zu\n", plain ? plainLength : 0);
    *outLength = plain ? plainLength : 0;
    // Takes over the malloc'd buffer. Wiping plainLength bytes is enough, since the decryption has
    // already cleared what lay behind them.
    return Wiped(plain, FreeWiped{plainLength});
}

}  // namespace

extern "C" {

int MAC3_ISO9797_mac_padded(const unsigned char key[24], const unsigned char* data, size_t length,
                            unsigned char mac[8]) {
    if (!key || !data || !mac || length == 0) {
        TRACE_SM("MAC3_ISO9797_mac_padded(): invalid arguments!\n");
        return 0;
    }
    // length now counts the padded bytes, so the loop below reads whole blocks only.
    Wiped padded = ISO9797_mac_pad(data, &length);
    if (!padded) {
        TRACE_SM("MAC3_ISO9797_mac_padded(): out of memory!\n");
        return 0;
    }
    des_context des;
    unsigned char chain[8] = {};
    // Only the first 8 key bytes serve the chaining; the other two parts come in once, after the
    // last block.
    des_set_key(&des, key);
    for (size_t at = 0; at < length; at += 8) {
        for (int i = 0; i < 8; ++i)
            chain[i] ^= padded.get()[at + i];
        des_encrypt(&des, chain, chain);
    }
    des_set_key(&des, key + 8);
    des_decrypt(&des, chain, chain);
    des_set_key(&des, key + 16);
    des_encrypt(&des, chain, mac);
    // Clears the last key schedule and the chain value; the padded copy of the data is wiped by
    // its own deleter.
    explicit_bzero(&des, sizeof des);
    explicit_bzero(chain, sizeof chain);
    return 1;
}

unsigned char* ISO9797_enc_padded_TripleDes(const unsigned char key[24], const unsigned char* data,
                                            size_t* length) {
    if (!key)
        return nullptr;
    // Empty data is allowed and becomes one block, 80 followed by seven zeros, so a command
    // without data still carries cipher text.
    Wiped padded = ISO9797_enc_pad(data, length);
    if (!padded) {
        TRACE_SM("ISO9797_enc_padded_TripleDes(): out of memory!\n");
        return nullptr;
    }
    doencrypt(key, padded.get(), *length, true);
    return padded.release();
}

unsigned char* ISO9797_dec_padded_TripleDes(const unsigned char key[24], const unsigned char* data,
                                            size_t* length) {
    if (!key || !data || !length) {
        TRACE_SM("ISO9797_dec_padded_TripleDes(): invalid parameters!\n");
        return nullptr;
    }
    if (*length == 0 || *length % 8 != 0) {
        TRACE_SM("ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n");
        TRACE_SM("ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!\n");
        return nullptr;
    }
    Wiped plain = allocate(*length);
    if (!plain) {
        TRACE_SM("ISO9797_dec_padded_TripleDes(): out of memory!\n");
        return nullptr;
    }
    // Works on a copy, so the caller's cipher text stays unchanged, and a failure further down
    // wipes the copy on return.
    std::memcpy(plain.get(), data, *length);
    doencrypt(key, plain.get(), *length, false);
    const long actual = ISO9797_enc_padded_ActualLen(plain.get(), *length);
    if (actual < 0) {
        TRACE_SM("ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!\n");
        return nullptr;
    }
    // The caller frees only the plain text's length: wipe the padding now.
    explicit_bzero(plain.get() + actual, *length - size_t(actual));
    *length = size_t(actual);
    return plain.release();
}

unsigned char* securemessaging_encode(const unsigned char macKey[24],
                                      const unsigned char encKey[24], const unsigned char* nonce,
                                      const unsigned char* apdu, const unsigned char* data,
                                      size_t dataLength, unsigned le, size_t* outLength) {
    if (!macKey || !encKey || !apdu || !outLength || (!data && dataLength) ||
        dataLength > SM_MAX_COMMAND_DATA || le > 255)
        return nullptr;
    size_t n = dataLength;
    unsigned char* cipher = ISO9797_enc_padded_TripleDes(encKey, data, &n);
    if (!cipher)
        return nullptr;
    // From here the cipher text is freed on every path; cipher remains a plain view of it.
    const Wiped cipherText(cipher, FreeWiped{n});
    // 5 header bytes, 3 in front of the cipher text, n, 10 for the MAC object and 1 for Le: 19 +
    // n. Five bytes of data pad to n = 8 and give 27 bytes.
    Wiped out = allocate(n + 19);
    if (!out)
        return nullptr;
    unsigned char* p = out.get();
    p[0] = (apdu[0] & 0xF0) | 0x0C;
    std::memcpy(p + 1, apdu + 1, 3);
    // Counts what lies between this byte and Le: 3 + n + 10. The largest data, 223 bytes, pads to
    // 224 and gives 237, which still fits one byte.
    p[4] = (unsigned char)(n + 13);
    p[5] = 0x87;
    p[6] = (unsigned char)(n + 1);
    p[7] = 0x01;
    std::memcpy(p + 8, cipher, n);

    unsigned char header[16];
    const size_t headerLength = headerBlock(nonce, apdu, header);
    size_t length;
    // The MAC covers the object from its tag at p[5] to the end of the cipher text, n + 3 bytes.
    // Lc and Le stay outside it.
    const Wiped input = macInput(header, headerLength, p + 5, n + 3, &length);
    p[8 + n] = 0x8E;
    p[9 + n] = 0x08;
    if (!input || !MAC3_ISO9797_mac_padded(macKey, input.get(), length, p + 10 + n))
        return nullptr;
    p[18 + n] = protectedLe(le);
    *outLength = n + 19;
    out.get_deleter().size = n + 19;
    return out.release();
}

unsigned char* securemessaging_decode(const unsigned char macKey[24],
                                      const unsigned char encKey[24], const unsigned char* nonce,
                                      const unsigned char* apdu, const unsigned char* response,
                                      size_t responseLength, size_t* outLength, int* macOk,
                                      int* valid) {
    // Both flags are cleared before any check, so an early return cannot leave old values behind.
    // *outLength is written only on success.
    if (macOk)
        *macOk = 0;
    if (valid)
        *valid = 0;
    if (!macKey || !encKey || !apdu || !response || !outLength || responseLength < 2)
        return nullptr;
    const size_t length = responseLength - 2;
    if (!TLV_Check(response, length)) {
        TRACE_SM("securemessaging_decode(): the data block is not a valid TLV structure!\n");
        return nullptr;
    }
    long payload = -1;
    unsigned char tag = 0;
    for (const PayloadSearch& search : kPayloadOrder) {
        payload = findObject(search.tag, response, length);
        if (payload >= 0) {
            tag = search.tag;
            break;
        }
        TRACE_SM("%s", search.missing);
    }
    if (payload < 0)
        TRACE_SM("securemessaging_decode(): data to parse is not valid\n");
    // Also ends the case where nothing was found, as tag is then still 0.
    if (tag != 0x87 && tag != 0x81) {
        TRACE_SM("securemessaging_decode(): unable to find payload!\n");
        return nullptr;
    }
    const unsigned char* object = response + payload;
    const size_t valueLength = object[1];

    int authenticated = 0;
    // Without a MAC object, authenticated simply stays 0.
    const long checksum = findObject(0x8E, response, length);
    if (checksum >= 0) {
        const unsigned char* expected = response + checksum + 2;
        const size_t expectedLength = response[checksum + 1];
        TRACE_SM("MAC: verifying following MAC:\n");
        TRACE_SM_MEM(expected, expectedLength);
        TRACE_SM("\n");
        unsigned char mac[8];
        // The operands must keep this order: mac is compared only after it has been computed, and
        // expected is read for 8 bytes only when the object really holds 8. The MAC is taken over
        // the object as received, before any decryption.
        authenticated = macOfResponse(macKey, nonce, apdu, object, valueLength + 2, mac) &&
                        expectedLength == 8 && std::memcmp(mac, expected, 8) == 0;
    }

    size_t resultLength = 0;
    Wiped result(nullptr, FreeWiped{0});
    if (tag == 0x87) {
        result = decipherPayload(encKey, object + 2, valueLength, &resultLength);
    } else {
        TRACE_SM("DECRYPT: data was not ecrypted, returning plaintex: %zu \n", valueLength);
        // The plain payload is copied too, so the caller frees the result the same way in both
        // cases; an empty one gives a non-null buffer and length 0.
        result = allocate(valueLength);
        if (result) {
            std::memcpy(result.get(), object + 2, valueLength);
            resultLength = valueLength;
        }
    }
    if (!result)
        return nullptr;
    // Reported only once there is a result: if the decryption fails, *macOk stays 0 even when the
    // MAC matched.
    if (macOk)
        *macOk = authenticated;
    if (valid)
        *valid = 1;
    *outLength = resultLength;
    TRACE_SM("securemessaging_decode(): returning %zu bytes\n", resultLength);
    return result.release();
}

}  // extern "C"
