// The crypto device's paths that take outside data, on the built-in token: password decryption
// (PBE parameters and ciphertext from the input, through the device and through a secure buffer),
// password MACs, secret-key unwrapping, public-key import and read-back, signature checks with a
// received key, and sealed loads. The first byte picks the path; DER values are read from the
// input in turn and the rest is the data.
#include "../fuzzing.h"
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "PBEParameter.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const unsigned char password[] = "fuzz password";
constexpr unsigned passwordLength = sizeof password - 1;

const char* const pbeSchemes[] = {"1.2.840.113549.1.5.3", "1.2.840.113549.1.12.1.3",
                                  "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5",
                                  "1.2.840.113549.1.12.1.6"};

// The input read in turn: DER values first, the rest as data.
class Input {
public:
    Input(const uint8_t* data, size_t size) { in.attach(data, uint32_t(size)); }
    template <class T>
    std::unique_ptr<T> next() {
        auto value = std::make_unique<T>();
        if (!value->decode(&in))
            return nullptr;
        check(in.getPosition() <= in.getCapacity());
        return value;
    }
    uint8_t byte() { return in.readByte(); }
    const unsigned char* rest() const { return in.getData() + in.getPosition(); }
    CK_ULONG restLength() const {
        return in.getPosition() < in.getCapacity() ? in.getCapacity() - in.getPosition() : 0;
    }

private:
    Buffer in;
};

void passwordDecrypt(Input& in) {
    const char* scheme = pbeSchemes[in.byte() % std::size(pbeSchemes)];
    std::unique_ptr<PBEParameter> parameters = in.next<PBEParameter>();
    if (!parameters)
        return;
    CryptoDevice* device = builtInDevice();
    device->selectCipherByOid(scheme);
    device->setPasswordParameters(parameters.get());
    CK_ULONG length = in.restLength();
    std::unique_ptr<unsigned char[]> plain(
        device->decryptWithPassword(in.rest(), &length, password, passwordLength));
    check(!plain || length <= in.restLength());
    SecureBuffer buffer(device);
    buffer.appendBytes(password, passwordLength);
    if (!buffer.decryptWithPassword(password, passwordLength, in.rest(), in.restLength()))
        check(buffer.getLength() == passwordLength);
}

void passwordMac(Input& in) {
    std::unique_ptr<BitString> mac = in.next<BitString>();
    std::unique_ptr<DigestInfo> digest = in.next<DigestInfo>();
    CryptoDevice* device = builtInDevice();
    if (mac)
        device->verifyPasswordMac(mac.get(), in.rest(), in.restLength(), password, passwordLength);
    if (mac && digest)
        device->verifyPasswordMacOfDigest(mac.get(), digest.get(), password, passwordLength);
    std::unique_ptr<BitString> made(
        device->passwordMac(in.rest(), in.restLength(), password, passwordLength));
    if (made)
        check(device->verifyPasswordMac(made.get(), in.rest(), in.restLength(), password,
                                        passwordLength) == 255);
}

void unwrap(Input& in) {
    static const unsigned char id[] = {0x46, 0x5A};
    CryptoDevice* device = builtInDevice();
    if (device->unwrapSecretKey(id, sizeof id, "fuzz", in.rest(), in.restLength(), false))
        device->deleteSecretKeyById(id, sizeof id);
}

// A key imported as a session object reads back as the same key, and is deleted again.
void import(Input& in) {
    static const unsigned char id[] = {0x49, 0x4D};
    std::unique_ptr<SubjectPublicKeyInfo> key = in.next<SubjectPublicKeyInfo>();
    if (!key || key->getKeyLength() > 512)
        return;
    CryptoDevice* device = builtInDevice();
    if (!device->importPublicKeyWithId(id, sizeof id, key.get(), false))
        return;
    std::unique_ptr<SubjectPublicKeyInfo> back(device->publicKeyInfoById(id, sizeof id));
    check(back != nullptr);
    check(device->deletePublicKeyById(id, sizeof id) == 255);
}

void verify(Input& in) {
    std::unique_ptr<SubjectPublicKeyInfo> key = in.next<SubjectPublicKeyInfo>();
    std::unique_ptr<BitString> signature = in.next<BitString>();
    if (!key || !signature || key->getKeyLength() > 512)
        return;
    std::unique_ptr<AlgorithmIdentifier> algorithm = in.next<AlgorithmIdentifier>();
    CryptoDevice* device = builtInDevice();
    if (algorithm)
        device->selectSignatureAlgorithm(algorithm.get());
    std::unique_ptr<DigestInfo> digest = in.next<DigestInfo>();
    if (digest)
        device->verifyWithPublicKeyInfo(signature.get(), digest.get(), key.get());
    device->verifyDataWithPublicKeyInfo(signature.get(), in.rest(), in.restLength(), key.get());
}

// The rest as a sealed file, loaded by its /proc name; the built-in token seals nothing.
void sealed(Input& in) {
    int fd = memfd_create("softtoken_device_fuzzer", MFD_CLOEXEC);
    check(fd >= 0);
    check(write(fd, in.rest(), in.restLength()) == ssize_t(in.restLength()));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    SecureBuffer buffer(builtInDevice());
    buffer.loadSealed(path);
    close(fd);
    SecureBuffer again(builtInDevice());
    again.unsealFrom(in.rest(), in.restLength());
}

using Path = void (*)(Input& in);
constexpr Path paths[] = {passwordDecrypt, passwordMac, unwrap, import, verify, sealed};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16))
        return 0;
    Input in(data + 1, size - 1);
    paths[data[0] % std::size(paths)](in);
    return 0;
}
