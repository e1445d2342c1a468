// Gives arbitrary bytes, as the Base64 text the service sends, to the check of time-stamp replies:
// nothing but a signed token over the very hash sent may pass, and none of these stamps it.
#include "base64Lines.h"
#include "timeStampReply.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 17))
        return 0;
    const std::string text = base64Lines(data, size);
    // A hash no fuzzer input can have been stamped over: the signature would have to verify.
    const unsigned char hash[32] = {0xA5};
    std::vector<unsigned char> token;
    const ReplyCheck result =
        checkTimeStampReply(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            "2.16.840.1.101.3.4.2.1", hash, sizeof hash, &token);
    if (result == ReplyCheck::accepted || !token.empty())
        abort();
    checkTimeStampReply(data, size, "2.16.840.1.101.3.4.2.1", hash, sizeof hash, &token);
    return 0;
}
