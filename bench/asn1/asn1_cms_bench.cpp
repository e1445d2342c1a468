// Envelope benchmark; peak memory and the whole run's time are taken from outside
// (bench/asn1/cms.sh runs it under /usr/bin/time beside openssl cms -cmsout -noout on the same
// file).
//   asn1_cms_bench <envelope.der>   the file loaded into a Buffer and decoded in place with
//                                   ContentInfo::decodeInPlace, as the verification engine reads a
//                                   signed or time-stamped file; the time of each step, the
//                                   document's length and whether it was read where it lies in the
//                                   file buffer.
#include "Buffer.h"
#include "CMSSignedData.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "PKCS7SignedData.h"
#include "PlainData.h"
#include "TimeStampedData.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The signed document and its length; null when none.
const unsigned char* documentOf(const ContentInfo& info, uint32_t* length) {
    *length = 0;
    const Content* content = info.peekContent();
    if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(content)) {
        auto* plain = dynamic_cast<const PlainData*>(pkcs7->peekContentInfo()->peekContent());
        if (!plain)
            return nullptr;
        *length = plain->getLength();
        return plain->peekData();
    }
    if (auto* cms = dynamic_cast<const CMSSignedData*>(content)) {
        *length = cms->peekEncapContentInfo()->getEContentLength();
        return cms->peekEncapContentInfo()->peekEContent();
    }
    if (auto* stamped = dynamic_cast<const TimeStampedData*>(content)) {
        *length = stamped->getContentLength();
        return stamped->peekContent();
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <envelope.der>\n", argv[0]);
        return 2;
    }
    auto start = Clock::now();
    Buffer in;
    if (!in.loadFile(argv[1])) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    double loaded = millisecondsSince(start);
    start = Clock::now();
    auto info = std::make_unique<ContentInfo>();
    int result = info->decodeInPlace(&in);
    double decoded = millisecondsSince(start);
    if (result != 1) {
        std::fprintf(stderr, "decode gave %d\n", result);
        return 1;
    }
    uint32_t length;
    const unsigned char* document = documentOf(*info, &length);
    const bool inFile = document >= in.getData() && document < in.getData() + in.getLength();
    start = Clock::now();
    info.reset();
    double freed = millisecondsSince(start);
    std::printf(
        "file %u bytes  load %.1f ms  decodeInPlace %.1f ms  free %.1f ms  "
        "document %u bytes %s\n",
        in.getLength(), loaded, decoded, freed, length,
        inFile ? "in the file buffer" : "joined into its own storage");
    return 0;
}
