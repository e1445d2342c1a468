#pragma once
// A MessageDigest over one Merkle-Damgard hash function of the primitives library: the partial
// block waits in the object, the rest is the library's streaming steps. Chained tells whether the
// algorithm has the chained form of digestContinued (the SHA family) or gives the standard digest.

#include "MessageDigest.h"
#include "primitives/digests.h"

namespace nexa::impl {

template <class Algorithm, bool Chained>
class StreamingDigest : public MessageDigest {
public:
    void reset() override;
    void update(const unsigned char* data, uint64_t length) override;
    void digestContinued(const unsigned char* data, uint64_t length, unsigned char* out) override;
    unsigned getLength() const override { return Algorithm::digestLength; }
    unsigned getBlockLength() const override { return Algorithm::blockLength; }

protected:
    StreamingDigest(uint8_t type, const char* oid);
    ~StreamingDigest() override;
    void finish(unsigned char* out) override;

private:
    typename Algorithm::Word state[Algorithm::stateWords];
    uint8_t buffer[Algorithm::blockLength];
    uint64_t count;  // bytes absorbed since reset
};

extern template class StreamingDigest<primitives::Md5, false>;
extern template class StreamingDigest<primitives::Sha1, true>;
extern template class StreamingDigest<primitives::Ripemd160, false>;
extern template class StreamingDigest<primitives::Sha256, true>;
extern template class StreamingDigest<primitives::Sha384, true>;
extern template class StreamingDigest<primitives::Sha512, true>;

}  // namespace nexa::impl
