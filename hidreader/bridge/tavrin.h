// The bridge tool's runs: list or convert every reader once (ConvertAll, over pcsc-lite for now),
// and follow mode, which converts once for every HID device that arrives.
#pragma once

#include <PCSC/wintypes.h>

#include <cstdint>
#include <functional>
#include <memory>

extern bool verbose;

enum { kModeList = 0, kModeConvert = 1 };

struct TavrinOptions {
    int mode = kModeConvert;
    bool follow = false;
};
// The mode from the program's name, then the arguments; later ones win.
TavrinOptions parseTavrinArguments(int argc, const char* const* argv);

LONG ConvertAll(int convert);

// A HID device that arrived: its USB ids.
struct HidArrival {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// Where follow mode learns of devices: those present first, then each arrival. next() waits for
// one and returns false once the source has ended (or the process is being stopped).
class ArrivalSource {
public:
    virtual ~ArrivalSource() = default;
    virtual bool next(HidArrival& arrival) = 0;
};

// hidraw devices through libudev: present ones, then "add" events, until SIGINT or SIGTERM.
std::unique_ptr<ArrivalSource> makeUdevArrivals();

// Prints the arrival line, waits pauseMs and converts, for every arrival of the source.
void followArrivals(ArrivalSource& source, const std::function<LONG(int)>& convert, int pauseMs);
