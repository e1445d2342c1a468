/*
 * Streams data of any length through a block hash: update adds to state and buffer, finish pads
 * and writes the digest, and count alone tells how full the buffer is.
 */
#include "impl/StreamingDigest.h"

#include "SecretBytes.h"

namespace nexa::impl {

using namespace primitives;

template <class A, bool Chained>
StreamingDigest<A, Chained>::StreamingDigest(uint8_t type, const char* oid)
    : MessageDigest(type, oid) {
    StreamingDigest::reset();
}

template <class A, bool Chained>
StreamingDigest<A, Chained>::~StreamingDigest() {
    wipe(state, sizeof state);
    wipe(buffer, sizeof buffer);
}

template <class A, bool Chained>
void StreamingDigest<A, Chained>::reset() {
    initialState<A>(state);
    count = 0;
}

template <class A, bool Chained>
void StreamingDigest<A, Chained>::update(const unsigned char* data, uint64_t length) {
    absorb<A>(state, buffer, count % A::blockLength, data, length);
    count += length;
}

template <class A, bool Chained>
void StreamingDigest<A, Chained>::finish(unsigned char* out) {
    // The message length in bits, as a 128-bit value in two halves: 100 bytes give 0 and 800, with
    // 36 bytes waiting in a 64-byte buffer.
    closeMessage<A>(state, buffer, count % A::blockLength, count >> 61, count << 3);
    digestBytes<A>(state, out);
    wipe(buffer, sizeof buffer);
}

template <class A, bool Chained>
void StreamingDigest<A, Chained>::digestContinued(const unsigned char* data, uint64_t length,
                                                  unsigned char* out) {
    // The chained form passes the current state to hashMessage and leaves count and buffered bytes
    // out of it.
    if constexpr (Chained)
        hashMessage<A>(state, data, length, out);
    else
        MessageDigest::digestContinued(data, length, out);
}

template class StreamingDigest<Md5, false>;
template class StreamingDigest<Sha1, true>;
template class StreamingDigest<Ripemd160, false>;
template class StreamingDigest<Sha256, true>;
template class StreamingDigest<Sha384, true>;
template class StreamingDigest<Sha512, true>;

}  // namespace nexa::impl
