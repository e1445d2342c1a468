// Drives TimeStampResp::decode with arbitrary bytes, as the verification engine reads a reply: a
// reply that decodes completely must round-trip, and the TSTInfo its token carries is read as the
// engine reads it.
#include "CMSSignedData.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "PKIFreeText.h"
#include "PKIStatusInfo.h"
#include "TSTInfo.h"
#include "TSTInfoWithPolicyInformation.h"
#include "TimeStampResp.h"
#include "pkiFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    Buffer in;
    in.attach(data, uint32_t(size));
    TimeStampResp reply;
    const int result = reply.decode(&in);
    check(in.getPosition() <= in.getCapacity());
    if (result != 1)
        return 0;
    checkRoundTrip(reply);
    const PKIStatusInfo* status = reply.peekStatus();
    for (int i = 0; status->peekStatusString() && i < status->peekStatusString()->getCount(); ++i)
        delete[] status->peekStatusString()->getCopy(i);
    delete[] status->getFailInfo();
    const ContentInfo* token = reply.peekTimeStampToken();
    auto* signedData = token ? dynamic_cast<const CMSSignedData*>(token->peekContent()) : nullptr;
    if (!signedData)
        return 0;
    const EncapsulatedContentInfo* content = signedData->peekEncapContentInfo();
    if (!content->peekEContent())
        return 0;
    decodeAndRoundTrip<TSTInfoWithPolicyInformation>(content->peekEContent(),
                                                     content->getEContentLength());
    decodeAndRoundTrip<TSTInfo>(content->peekEContent(), content->getEContentLength());
    return 0;
}
