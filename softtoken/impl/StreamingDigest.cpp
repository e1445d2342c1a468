#include "impl/StreamingDigest.h"

#include "SecretBytes.h"
#include "impl/bytes.h"

#include <algorithm>
#include <cstring>

namespace nexa::impl {

template <class A>
StreamingDigest<A>::StreamingDigest() : MessageDigest(A::type, A::oid) {
    StreamingDigest::reset();
}

template <class A>
StreamingDigest<A>::~StreamingDigest() {
    wipe(state, sizeof state);
    wipe(buffer, sizeof buffer);
}

template <class A>
void StreamingDigest<A>::reset() {
    std::copy(std::begin(A::initial), std::end(A::initial), state);
    count = 0;
}

template <class A>
void StreamingDigest<A>::update(const unsigned char* data, uint64_t length) {
    if (length == 0)
        return;
    size_t used = count % A::blockLength;
    count += length;
    if (used != 0) {
        size_t take = std::min<uint64_t>(A::blockLength - used, length);
        std::memcpy(buffer + used, data, take);
        if (used + take < A::blockLength)
            return;
        A::compress(state, buffer, 1);
        data += take;
        length -= take;
    }
    uint64_t blocks = length / A::blockLength;
    if (blocks != 0) {
        A::compress(state, data, blocks);
        data += blocks * A::blockLength;
        length -= blocks * A::blockLength;
    }
    if (length != 0)
        std::memcpy(buffer, data, length);
}

template <class A>
void StreamingDigest<A>::compressTail(Word* state, const uint8_t* tail, size_t tailLength,
                                      uint64_t messageLength) {
    constexpr size_t lengthField = 2 * sizeof(Word);  // 8 bytes, 16 for the 64-bit-word family
    uint8_t last[2 * A::blockLength] = {};
    if (tailLength != 0)
        std::memcpy(last, tail, tailLength);
    last[tailLength] = 0x80;
    size_t blocks = tailLength + 1 + lengthField <= A::blockLength ? 1 : 2;
    uint8_t* end = last + blocks * A::blockLength;
    uint64_t bitsLow = messageLength << 3;
    uint64_t bitsHigh = messageLength >> 61;
    if constexpr (A::bigEndian) {
        store64be(end - 8, bitsLow);
        if constexpr (lengthField == 16)
            store64be(end - 16, bitsHigh);
    } else {
        static_assert(lengthField == 8);
        store64le(end - 8, bitsLow);
    }
    A::compress(state, last, blocks);
    wipe(last, sizeof last);
}

template <class A>
void StreamingDigest<A>::output(unsigned char* out) const {
    for (unsigned i = 0; i < A::digestLength / sizeof(Word); ++i) {
        if constexpr (sizeof(Word) == 8)
            store64be(out + 8 * i, state[i]);
        else if constexpr (A::bigEndian)
            store32be(out + 4 * i, state[i]);
        else
            store32le(out + 4 * i, state[i]);
    }
}

template <class A>
void StreamingDigest<A>::finish(unsigned char* out) {
    compressTail(state, buffer, count % A::blockLength, count);
    output(out);
    wipe(buffer, sizeof buffer);
}

template <class A>
void StreamingDigest<A>::digestContinued(const unsigned char* data, uint64_t length,
                                         unsigned char* out) {
    if constexpr (A::chained) {
        uint64_t blocks = length / A::blockLength;
        if (blocks != 0)
            A::compress(state, data, blocks);
        compressTail(state, data + blocks * A::blockLength, length % A::blockLength, length);
        output(out);
    } else {
        MessageDigest::digestContinued(data, length, out);
    }
}

template class StreamingDigest<Md5Algorithm>;
template class StreamingDigest<Sha1Algorithm>;
template class StreamingDigest<Ripemd160Algorithm>;
template class StreamingDigest<Sha256Algorithm>;
template class StreamingDigest<Sha384Algorithm>;
template class StreamingDigest<Sha512Algorithm>;

}  // namespace nexa::impl
