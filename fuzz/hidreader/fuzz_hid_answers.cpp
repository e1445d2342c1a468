// Input: reports a device answers with, each a 1-byte read result (0x80 and up: a failed read;
// otherwise the count, at most 64) and the report's bytes. They feed the bridge's and the module's
// answer collections and then the token reader's start-up, status and APDU exchange.
#include "fed_reports.h"
#include "hidreader/hid_protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setenv("TMPDIR", "/tmp", 1);
        CSCardReader::setTransport(std::make_unique<fedhid::FedTransport>());
        return true;
    }();
    (void)once;
    const std::deque<fedhid::Read> reads = fedhid::split(data, size);

    hidproto::BridgeCollector bridge;
    hidproto::ModuleCollector module(300);
    for (const fedhid::Read& r : reads) {
        module.add(r.bytes.data(), r.result < 0 ? 0 : size_t(r.result));
        if (bridge.add(r.bytes.data(), r.result) != hidproto::BridgeCollector::Step::More)
            break;
    }
    const auto answer = hidproto::readAnswer(bridge.buffer().data(), bridge.received());
    if (answer.data)
        (void)std::count(answer.data, answer.data + answer.length, 0);
    hidproto::StatusRecord record;
    hidproto::parseStatus(bridge.buffer().data(), bridge.received(), record);

    hid_device_info info{};
    info.path = const_cast<char*>("fuzz");
    HKeyReader reader(nullptr, &info, 0, "", "Fuzz");
    for (int round = 0; round < 2; ++round) {
        fedhid::reads = reads;
        SCARD_READERSTATE rs{};
        reader.getStatus(&rs);
        fedhid::reads = reads;
        reader.powerCard();
        fedhid::reads = reads;
        const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char out[300];
        unsigned short outLen = sizeof out;
        reader.transmitCard(SCARD_PROTOCOL_T1, apdu, sizeof apdu, out, &outLen, 0);
    }
    fedhid::reads.clear();
    return 0;
}
