#pragma once
// A MessageDigest over one Merkle-Damgard hash function: whole blocks are compressed straight
// from the caller's data, a partial block waits in the object, and the message is closed by the
// standard padding (0x80, zeros, the bit length in the algorithm's byte order).

#include "MessageDigest.h"
#include "impl/digest_algorithms.h"

namespace nexa::impl {

template <class Algorithm>
class StreamingDigest : public MessageDigest {
public:
    void reset() override;
    void update(const unsigned char* data, uint64_t length) override;
    void digestContinued(const unsigned char* data, uint64_t length, unsigned char* out) override;
    unsigned getLength() const override { return Algorithm::digestLength; }
    unsigned getBlockLength() const override { return Algorithm::blockLength; }

protected:
    StreamingDigest();
    ~StreamingDigest() override;
    void finish(unsigned char* out) override;

private:
    using Word = typename Algorithm::Word;
    static void compressTail(Word* state, const uint8_t* tail, size_t tailLength,
                             uint64_t messageLength);
    void output(unsigned char* out) const;

    Word state[Algorithm::stateWords];
    uint8_t buffer[Algorithm::blockLength];
    uint64_t count;  // bytes absorbed since reset
};

extern template class StreamingDigest<Md5Algorithm>;
extern template class StreamingDigest<Sha1Algorithm>;
extern template class StreamingDigest<Ripemd160Algorithm>;
extern template class StreamingDigest<Sha256Algorithm>;
extern template class StreamingDigest<Sha384Algorithm>;
extern template class StreamingDigest<Sha512Algorithm>;

}  // namespace nexa::impl
