// Drives the decoders of the value types (integers, algorithm identifiers and parameters, digest
// info, public-key info, keys) with arbitrary bytes; the first byte picks the decoder. Whatever
// decodes must measure what it writes and decode again from what it wrote; an INTEGER must write
// back exactly the content it read.
#include "AlgorithmIdentifier.h"
#include "AlgorithmIdentifierList.h"
#include "BigInteger.h"
#include "BitString.h"
#include "Buffer.h"
#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "DESParameter.h"
#include "DigestAlgorithmIdentifiers.h"
#include "DigestInfo.h"
#include "PBEParameter.h"
#include "PBMParameter.h"
#include "RSAParameter.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Decodes with a fresh object; on success the object's own encoding must be measured right and
// decode again into a fresh object.
template <class T>
void roundTrip(const uint8_t* data, size_t size, const std::function<int(T&, Buffer*)>& decode) {
    Buffer in;
    in.attach(data, uint32_t(size));
    T value;
    int result = decode(value, &in);
    check(in.getPosition() <= in.getCapacity());
    if (!result)
        return;
    check(in.getPosition() <= size);
    Buffer out;
    value.encode(&out);
    check(out.getLength() == value.encodedLength(&out));
    T again;
    check(decode(again, &out) != 0);
    check(out.getPosition() == out.getLength());
}

template <class T>
void roundTrip(const uint8_t* data, size_t size) {
    roundTrip<T>(data, size, [](T& v, Buffer* b) { return int(v.decode(b)); });
}

// The content written back is the content read, redundant sign bytes included.
void integer(const uint8_t* data, size_t size, bool lenient) {
    Buffer in;
    in.attach(data, uint32_t(size));
    BigInteger v;
    if (!(lenient ? v.decodeLenient(&in) : v.decode(&in)))
        return;
    Buffer out;
    v.encode(&out);
    check(out.getLength() == v.encodedLength(&out));
    Buffer header;
    header.attach(data, in.getPosition());
    unsigned char tag;
    uint32_t n;
    header.readHeader(&tag, &n);
    out.readHeader(&tag, &n);
    check(n == in.getPosition() - header.getPosition());
    check(std::memcmp(out.getData() + out.getPosition(), data + header.getPosition(), n) == 0);
}

// The eight INTEGERs of a private key without SEQUENCE and version, read strictly.
void keyContents(const uint8_t* data, size_t size) {
    Buffer in;
    in.attach(data, uint32_t(size));
    RSAPrivateKey key;
    if (!key.decodeContents(&in))
        return;
    Buffer out;
    key.encodeContents(&out);
    check(out.getLength() == key.contentsLength(&out));
    check(out.getLength() <= in.getPosition());
    RSAPrivateKey again;
    check(again.decodeContents(&out) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    switch (mode % 17) {
    case 0:
        integer(data, size, false);
        break;
    case 1:
        integer(data, size, true);
        break;
    case 2:
        roundTrip<AlgorithmIdentifier>(data, size);
        break;
    case 3:
        roundTrip<AlgorithmIdentifierList>(data, size);
        break;
    case 4:
        roundTrip<DigestAlgorithmIdentifiers>(data, size);
        break;
    case 5:
        roundTrip<DigestInfo>(data, size);
        break;
    case 6:
        roundTrip<BitString>(data, size);
        break;
    case 7:
        roundTrip<SubjectPublicKeyInfo>(data, size);
        break;
    case 8:
        roundTrip<RSAPrivateKey>(data, size);
        break;
    case 9:
        keyContents(data, size);
        break;
    case 10:
        roundTrip<RSAPublicKey>(data, size);
        break;
    case 11:
        roundTrip<DESKey>(data, size);
        break;
    case 12:
        roundTrip<DES2Key>(data, size);
        break;
    case 13:
        roundTrip<DES3Key>(data, size);
        break;
    case 14:
        roundTrip<PBEParameter>(data, size);
        break;
    case 15:
        roundTrip<PBMParameter>(data, size);
        break;
    default:
        roundTrip<DESParameter>(data, size);
        roundTrip<RSAParameter>(data, size);
        break;
    }
    return 0;
}
