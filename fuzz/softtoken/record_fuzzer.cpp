// Token-object records over arbitrary bytes, as a disk-token block may hold them. The first byte
// picks the class; whatever a class reads back must be written again byte for byte, and reading,
// matching and sizing the object must stay within what it holds.

#include "PKCS11Certificate.h"
#include "PKCS11Data.h"
#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "PKCS11SecretKeys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace nexa;

namespace {

std::unique_ptr<PKCS11Object> objectOf(uint8_t choice) {
    switch (choice % 10) {
    case 0:
        return std::make_unique<PKCS11Data>();
    case 1:
        return std::make_unique<PKCS11PublicKeyCertificate>();
    case 2:
        return std::make_unique<PKCS11VendorDefinedCertificate>();
    case 3:
        return std::make_unique<PKCS11RSAPublicKey>();
    case 4:
        return std::make_unique<PKCS11RSAPrivateKey>();
    case 5:
        return std::make_unique<PKCS11DESSecretKey>();
    case 6:
        return std::make_unique<PKCS11DES2SecretKey>();
    case 7:
        return std::make_unique<PKCS11DES3SecretKey>();
    case 8:
        return std::make_unique<PKCS11GenericSecretKey>();
    default:
        return std::make_unique<PKCS11RC2SecretKey>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::unique_ptr<PKCS11Object> object = objectOf(data[0]);
    ObjectRecordReader reader(data + 1, size - 1);
    if (!object->deserialize(reader))
        return 0;
    // The record read back is written back unchanged.
    ObjectRecordWriter counter;
    object->serialize(counter);
    if (counter.position() != reader.position())
        std::abort();
    std::vector<unsigned char> again(counter.position());
    ObjectRecordWriter writer(again.data(), again.size());
    object->serialize(writer);
    if (writer.overflowed() ||
        (!again.empty() && std::memcmp(again.data(), data + 1, again.size()) != 0))
        std::abort();
    // Every attribute can be asked for, by length and then by value, and matches itself (an absent
    // array matches nothing).
    for (CK_ATTRIBUTE_TYPE type = 0; type < 0x202; ++type) {
        CK_ATTRIBUTE t{type, nullptr, 0};
        if (object->getAttribute(&t, 1) != CKR_OK || t.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        std::vector<unsigned char> value(t.ulValueLen);
        t.pValue = value.data();
        if (object->getAttribute(&t, 1) != CKR_OK ||
            (t.ulValueLen != 0 && !object->matchAttribute(&t, 1)))
            std::abort();
    }
    return 0;
}
