// Input: reports a device answers with, each a 1-byte read result (0x80 and up: a failed read, 0:
// silence; otherwise the count, at most 64) and the report's bytes. They answer the driver's
// status, power-on, PPS and APDU commands in turn until they run out.
#include "hidreader/winscard/acr100d.h"
#include "hidreader/winscard/tests/scripted_bus.h"

#include <cstring>

using winscardtest::Read;
using winscardtest::ScriptedBus;

namespace {

void feed(ScriptedBus& bus, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const unsigned char head = data[at++];
        if (head >= 0x80 || head == 0) {
            bus.reads.push_back({head >= 0x80 ? -1 : 0, {}});
            continue;
        }
        const size_t count = std::min<size_t>({head, 64, size - at});
        winscardtest::Bytes report(data + at, data + at + count);
        at += count;
        bus.reads.push_back({int(count), report});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedBus bus;
    winscardtest::BusInstalled installed(bus);
    feed(bus, data, size);
    ACR100D_DEVICE dev;
    if (ACR100D_Open(&dev, "/acr100d/0") != ACR_OK)
        return 0;
    const unsigned char pps[4] = {0xFF, 0x11, 0x18, 0xF6};
    const unsigned char apdu[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    while (!bus.reads.empty()) {
        ACR100D_STATUS status;
        ACR100D_GetStatus(&dev, &status);
        unsigned char atr[50];
        uint32_t atrLen = sizeof atr;
        ACR100D_ResetCard(&dev, 0, atr, &atrLen);
        ACR100D_SetCardPPS(&dev, pps, 4);
        unsigned char rsp[300];
        uint32_t rspLen = sizeof rsp;
        ACR100D_ExchangeAPDU_T1(&dev, apdu, sizeof apdu, rsp, &rspLen);
        atrLen = sizeof atr;
        ACR100D_SelectCardTypeEx(&dev, 0, atr, &atrLen);
    }
    ACR100D_Close(&dev);
    return 0;
}
