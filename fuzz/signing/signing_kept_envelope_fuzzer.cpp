// Reads arbitrary bytes as an envelope to be time-stamped (DER read in place, else BER or Base64
// decoded), and writes every signer with one more unsigned attribute: what is written must read
// back as an envelope with as many signers, each with the same signature value.
#include "KeptEnvelope.h"
#include "SignerInfo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

std::string outputFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/kept-envelope-fuzz.XXXXXX";
        check(mkdtemp(name) != nullptr);
        return std::string(name);
    }();
    return folder;
}

// An attribute of a private type with one INTEGER value.
const std::vector<unsigned char> attribute = {0x30, 0x0E, 0x06, 0x07, 0x2B, 0x06, 0x01, 0x04,
                                              0x01, 0x81, 0x01, 0x31, 0x03, 0x02, 0x01, 0x07};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const int fd = memfd_create("envelope", MFD_CLOEXEC);
    check(fd >= 0 && write(fd, data, size) == ssize_t(size));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::unique_ptr<KeptEnvelope> kept = KeptEnvelope::open(path.c_str());
    const std::string out = outputFolder() + "/out.p7m";
    for (int i = 0; kept && i < kept->signerCount(); ++i) {
        check(kept->writeWithUnsignedAttribute(i, attribute, out.c_str()) ==
              KeptEnvelope::Written::yes);
        std::unique_ptr<KeptEnvelope> again = KeptEnvelope::open(out.c_str());
        check(again && again->signerCount() == kept->signerCount());
        const SignerInfo& before = kept->signer(i);
        const SignerInfo& after = again->signer(i);
        check(before.getSignatureLength() == after.getSignatureLength() &&
              std::memcmp(before.peekSignature(), after.peekSignature(),
                          before.getSignatureLength()) == 0);
    }
    unlink(out.c_str());
    close(fd);
    return 0;
}
