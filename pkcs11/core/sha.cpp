// The RFC 4634 interface over the primitives library's SHA-1 and SHA-2: the contexts' buffer,
// bit counter and state flags follow the RFC's rules; compression and padding are the library's.
#include "pkcs11/core/sha.h"

#include "primitives/digests.h"

#include <cstring>

namespace {

namespace primitives = nexa::primitives;

// A 64-bit bit counter (SHA-1, SHA-224, SHA-256).
struct Length64 {
    template <class Ctx>
    static bool add(Ctx* c, uint64_t bits) {
        const uint64_t before = c->Length;
        c->Length += bits;
        // Unsigned addition wraps, so a sum below the old value means the counter passed 2^64 - 1
        // bits.
        return c->Length >= before;
    }
    template <class Ctx>
    static uint64_t high(const Ctx*) {
        return 0;
    }
    template <class Ctx>
    static uint64_t low(const Ctx* c) {
        return c->Length;
    }
    template <class Ctx>
    static void clear(Ctx* c) {
        c->Length = 0;
    }
};

// A 128-bit bit counter (SHA-384, SHA-512).
struct Length128 {
    template <class Ctx>
    static bool add(Ctx* c, uint64_t bits) {
        const uint64_t before = c->Length_Low;
        c->Length_Low += bits;
        // The high half is touched only when the low half wrapped. With Length_Low at 2^64 - 8,
        // adding 16 leaves 8 and carries one; false is returned only if the high half wraps to 0
        // as well.
        return c->Length_Low >= before || ++c->Length_High != 0;
    }
    template <class Ctx>
    static uint64_t high(const Ctx* c) {
        return c->Length_High;
    }
    template <class Ctx>
    static uint64_t low(const Ctx* c) {
        return c->Length_Low;
    }
    template <class Ctx>
    static void clear(Ctx* c) {
        c->Length_High = c->Length_Low = 0;
    }
};

// One set of stateless functions for the five variants: H picks the algorithm, Ctx the context
// layout and Length the counter. All state is in the context, so separate contexts do not affect
// each other.
template <class H, class Ctx, class Length>
struct Engine {
    static int reset(Ctx* c) {
        if (!c)
            return shaNull;
        // Zeroes counter, index and both flags, so this must come before any other call on a fresh
        // context; the initial state is written afterwards because memset clears it too.
        std::memset(c, 0, sizeof *c);
        primitives::initialState<H>(c->Intermediate_Hash);
        return shaSuccess;
    }

    static int input(Ctx* c, const uint8_t* bytes, unsigned int count) {
        // Tested first, so an empty input succeeds even with null pointers or after the digest has
        // been computed.
        if (count == 0)
            return shaSuccess;
        if (!c || !bytes)
            return shaNull;
        // Adding data to a finished message also spoils the context: result checks Corrupted first
        // and returns this error until the next reset.
        if (c->Computed)
            return c->Corrupted = shaStateError;
        if (c->Corrupted)
            return c->Corrupted;
        // Counted before hashing, so a message that is too long is refused without its bytes being
        // absorbed.
        if (!Length::add(c, uint64_t(count) * 8))
            return c->Corrupted = shaInputTooLong;
        // The index goes in as the fill of Message_Block and is replaced by the new one, which
        // lets a message arrive in pieces of any size.
        c->Message_Block_Index = int(primitives::absorb<H>(
            c->Intermediate_Hash, c->Message_Block, size_t(c->Message_Block_Index), bytes, count));
        return shaSuccess;
    }

    static int finalBits(Ctx* c, uint8_t bits, unsigned int bitcount) {
        static constexpr uint8_t kMasks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        static constexpr uint8_t kMarkBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
        if (bitcount == 0)
            return shaSuccess;
        if (!c)
            return shaNull;
        if (c->Computed)
            return c->Corrupted = shaStateError;
        if (bitcount >= 8)
            return c->Corrupted = shaBadParam;
        if (c->Corrupted)
            return c->Corrupted;
        if (!Length::add(c, bitcount))
            return c->Corrupted = shaInputTooLong;
        // Keeps the top bitcount bits and sets the marker right behind them. For bits 0xB7 and
        // bitcount 3, 0xB7 & 0xE0 is 0xA0, and the mark 0x10 makes it 0xB0.
        finalize(c, uint8_t((bits & kMasks[bitcount]) | kMarkBit[bitcount]));
        return shaSuccess;
    }

    static int result(Ctx* c, uint8_t* digest) {
        if (!c || !digest)
            return shaNull;
        if (c->Corrupted)
            return c->Corrupted;
        // Without final bits the closing byte is the marker alone. The message is closed only
        // once, so calling result again returns the same digest.
        if (!c->Computed)
            finalize(c, 0x80);
        primitives::digestBytes<H>(c->Intermediate_Hash, digest);
        return shaSuccess;
    }

private:
    // Closes the message with the byte that carries the final bits and the marker bit, and wipes
    // the message data; the digest stays in Intermediate_Hash.
    static void finalize(Ctx* c, uint8_t padByte) {
        // Must run before the clean-up below, since it needs the buffered bytes, their number and
        // the bit count.
        primitives::closeMessage<H>(c->Intermediate_Hash, c->Message_Block,
                                    size_t(c->Message_Block_Index), Length::high(c), Length::low(c),
                                    padByte);
        explicit_bzero(c->Message_Block, sizeof c->Message_Block);
        Length::clear(c);
        c->Message_Block_Index = 0;
        // From here input and finalBits refuse more data, while result skips straight to writing
        // the digest.
        c->Computed = 1;
    }
};

using SHA1Engine = Engine<primitives::Sha1, SHA1Context, Length64>;
using SHA224Engine = Engine<primitives::Sha224, SHA224Context, Length64>;
using SHA256Engine = Engine<primitives::Sha256, SHA256Context, Length64>;
using SHA384Engine = Engine<primitives::Sha384, SHA384Context, Length128>;
using SHA512Engine = Engine<primitives::Sha512, SHA512Context, Length128>;

}  // namespace

// The four functions of one variant.
#define SHA_FUNCTIONS(Name)                                                                 \
    int Name##Reset(Name##Context* context) {                                               \
        return Name##Engine::reset(context);                                                \
    }                                                                                       \
    int Name##Input(Name##Context* context, const uint8_t* bytes, unsigned int bytecount) { \
        return Name##Engine::input(context, bytes, bytecount);                              \
    }                                                                                       \
    int Name##FinalBits(Name##Context* context, uint8_t bits, unsigned int bitcount) {      \
        return Name##Engine::finalBits(context, bits, bitcount);                            \
    }                                                                                       \
    int Name##Result(Name##Context* context, uint8_t* Message_Digest) {                     \
        return Name##Engine::result(context, Message_Digest);                               \
    }

extern "C" {

// Each line defines four C functions and relies on the names Context and Engine being pasted onto
// the variant's name, so a further variant needs both types as well as its declarations in the
// header.
SHA_FUNCTIONS(SHA1)
SHA_FUNCTIONS(SHA224)
SHA_FUNCTIONS(SHA256)
SHA_FUNCTIONS(SHA384)
SHA_FUNCTIONS(SHA512)

}  // extern "C"
