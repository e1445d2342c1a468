/*
 * Holds the 8-byte keys and the IV of a DES-family key and does the work behind DESFamilyKey:
 * setting, weakness checks, random generation and the DER form. Key bytes set or generated here
 * pass through setOddParity, which the weak-key comparison relies on. Encoding and decoding walk
 * the same order, the keys first and the IV at index count, and an absent part keeps its place in
 * the sequence.
 */
#include "DESKeyParts.h"

#include "Buffer.h"
#include "RandomGenerator.h"
#include "derElement.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr unsigned char tagSequence = 0x30;
// Draws of one part before the generator is taken to give nothing but weak keys.
constexpr int generateAttempts = 64;

// The weak and semi-weak DES keys of NIST SP 800-67, in odd-parity form.
const unsigned char weakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// The comparison includes the parity bits, so a part without odd parity is never found in the
// table.
bool isWeakPart(const unsigned char* part) {
    for (const auto& weak : weakKeys)
        if (std::memcmp(part, weak, sizeof weak) == 0)
            return true;
    return false;
}

}  // namespace

DESKeyParts::DESKeyParts(int count) : count(count) {}

void DESKeyParts::setOddParity(unsigned char* part) {
    for (uint32_t i = 0; i < partBytes; ++i) {
        // The low bit is the parity bit and is dropped before counting: 0x03 becomes 0x02, which
        // has one bit set and stays, while 0x00 becomes 0x01.
        unsigned char high = part[i] & 0xFE;
        part[i] = __builtin_parity(high) ? high : high | 1;
    }
}

// key must hold 8 x count bytes. A null key leaves everything absent, the IV included, even when
// ivBytes is given.
void DESKeyParts::set(const unsigned char* key, const unsigned char* ivBytes) {
    for (int i = 0; i < count; ++i)
        parts[i].clear();
    iv.clear();
    if (!key)
        return;
    for (int i = 0; i < count; ++i) {
        parts[i].set(key + partBytes * i, partBytes);
        setOddParity(parts[i].get());
    }
    static const unsigned char zeroIv[partBytes] = {};
    iv.set(ivBytes ? ivBytes : zeroIv, partBytes);
}

void DESKeyParts::setParity(int part) {
    if (part >= 0 && part < count && parts[part].present())
        setOddParity(parts[part].get());
}

unsigned char DESKeyParts::isWeak(int part) const {
    // The conditional operator binds last, so the whole chain decides between 255 and 0.
    return part >= 0 && part < count && parts[part].present() && isWeakPart(parts[part].get()) ? 255
                                                                                               : 0;
}

unsigned char DESKeyParts::isAnyWeak() const {
    for (int i = 0; i < count; ++i)
        if (isWeak(i))
            return 255;
    return 0;
}

unsigned char* DESKeyParts::getPart(int part) const {
    return part >= 0 && part < count ? parts[part].copy() : nullptr;
}

unsigned char* DESKeyParts::getKeyBytes() const {
    // All parts are checked before allocating, so a partial key is never returned.
    for (int i = 0; i < count; ++i)
        if (!parts[i].present())
            return nullptr;
    auto* bytes = new unsigned char[getKeyLength()];
    for (int i = 0; i < count; ++i)
        std::memcpy(bytes + partBytes * i, parts[i].get(), partBytes);
    return bytes;
}

unsigned char DESKeyParts::getIvByte(int i) const {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    return iv.present() && i >= 0 && uint32_t(i) < partBytes ? iv.get()[i] : 0;
}

unsigned char DESKeyParts::generate(RandomGenerator* random) {
    if (!random)
        return 0;
    // Zeroed before each draw: a generator that fills nothing must not hand on stale memory.
    unsigned char drawn[partBytes] = {};
    random->fill(drawn, partBytes);
    iv.set(drawn, partBytes);
    unsigned char result = 255;
    // A key that stays weak ends the loop, and the keys after it keep what they held.
    for (int i = 0; i < count && result; ++i) {
        int attempt = 0;
        // At most 64 draws per key. A generator that writes nothing leaves zero bytes, which
        // parity turns into 01, the first weakKeys row, so the result is 0.
        do {
            std::memset(drawn, 0, partBytes);
            random->fill(drawn, partBytes);
            setOddParity(drawn);
        } while (isWeakPart(drawn) && ++attempt < generateAttempts);
        if (isWeakPart(drawn))
            result = 0;
        parts[i].set(drawn, partBytes);
    }
    // A plain memset could be dropped by the compiler here, as drawn is not read again.
    OPENSSL_cleanse(drawn, sizeof drawn);
    return result;
}

// With two keys and an IV present this is 3 x 11 = 33 bytes; encode needs the sum before writing,
// because both headers come first.
uint32_t DESKeyParts::sequenceContentLength(Buffer* b) const {
    uint32_t n = 0;
    for (int i = 0; i <= count; ++i)
        n += field(i)->present() ? b->bitStringEncodedLength(partBytes) : b->nullEncodedLength();
    return n;
}

uint32_t DESKeyParts::encodedLength(Buffer* b) const {
    return b->bitStringEncodedLength(b->sequenceEncodedLength(sequenceContentLength(b)));
}

void DESKeyParts::encode(Buffer* b) const {
    b->markSecret();
    uint32_t content = sequenceContentLength(b);
    b->writeBitStringHeader(b->sequenceEncodedLength(content), 0);
    b->writeSequenceHeader(content);
    for (int i = 0; i <= count; ++i)
        b->writeBitString(field(i)->get(), partBytes, 0);
}

unsigned char DESKeyParts::decode(Buffer* b) {
    b->markSecret();
    set(nullptr, nullptr);
    uint32_t outer, end;
    unsigned char unused;
    if (!b->readBitStringHeader(&outer, &unused))
        return 0;
    uint32_t outerEnd = b->getPosition() + outer;
    // The sequence must fill the bit string exactly, with nothing after it.
    if (!readElementHeader(b, tagSequence, &end) || end != outerEnd)
        return 0;
    for (int i = 0; i <= count; ++i) {
        unsigned char* bytes;
        uint32_t n;
        int read = b->readBitString(&bytes, &n, &unused);
        OwnedBytes taken;
        // Owned before the checks, so that a rejected part still has an owner on the early return.
        taken.adopt(bytes, n);
        // Every part is used as 8 bytes: any other size would be read past its end.
        if (!read || b->getPosition() > end || (bytes && n != partBytes))
            return 0;
        (i < count ? parts[i] : iv).adopt(taken.release(), n);
    }
    // Bytes left over inside the sequence make the result 0. Success is 1 here, not 255.
    return b->getPosition() == end ? 1 : 0;
}
