// Drives both TSTInfo classes with arbitrary bytes as the verification engine does: the variant
// with a whole PolicyInformation first, then, rewound, the plain TSTInfo. Whatever decodes must
// round-trip and give its serial, nonce and time texts.
#include "GeneralName.h"
#include "MessageImprint.h"
#include "Name.h"
#include "TSTInfo.h"
#include "TSTInfoWithPolicyInformation.h"
#include "Time.h"
#include "pkiFuzzing.h"

namespace {

template <class T>
void inspect(const T& info) {
    delete[] info.getSerialNumberText(16);
    delete[] info.getNonceText(10);
    if (info.peekGenTime())
        delete[] info.peekGenTime()->getGmtText();
    if (info.peekTsa() && info.peekTsa()->getChoiceTag() == GeneralName::tagDirectoryName) {
        std::unique_ptr<Name> name(info.peekTsa()->getDirectoryName());
        renderName(name.get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16))
        return 0;
    if (auto variant = decodeAndRoundTrip<TSTInfoWithPolicyInformation>(data, size))
        inspect(*variant);
    if (auto info = decodeAndRoundTrip<TSTInfo>(data, size))
        inspect(*info);
    return 0;
}
