// Drives TimeStampedData::decodeInPlace and decode with arbitrary bytes (the content of a
// ContentInfo of that type): both give the same result; data that decodes completely must
// round-trip, and its clone must outlive the input; the MetaData and every link of the chain
// are written as the engine digests them.
#include "ContentInfo.h"
#include "Evidence.h"
#include "MetaData.h"
#include "TimeStampAndCRL.h"
#include "TimeStampTokenEvidence.h"
#include "TimeStampedData.h"
#include "pkiFuzzing.h"

namespace {

void walk(const TimeStampedData& data) {
    unsigned sum = 0;
    for (uint32_t i = 0; i < data.getContentLength(); ++i)
        sum += data.peekContent()[i];
    check(sum <= 255u * data.getContentLength());
    Buffer out;
    if (data.peekMetaData())
        data.peekMetaData()->encode(&out);
    const Evidence* evidence = data.peekTemporalEvidence();
    const TimeStampTokenEvidence* chain = evidence ? evidence->peekTstEvidence() : nullptr;
    for (int i = 0; chain && i < chain->getCount(); ++i)
        chain->peekAt(i)->encode(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    int result;
    std::unique_ptr<TimeStampedData> copy =
        decodeInPlaceAndClone<TimeStampedData>(data, size, &result, walk);
    if (result == 1)
        checkRoundTrip(*copy);
    return 0;
}
