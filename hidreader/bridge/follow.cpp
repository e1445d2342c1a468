/*
 * Turns HID devices reported by udev into calls of a conversion function. UdevArrivals queues the
 * hidraw devices already present, then those its monitor announces, and next() hands them out in
 * that order. followArrivals prints and traces each one, pauses and converts, until next() returns
 * false. SIGINT and SIGTERM end the loop through g_stop, which is not reset here, so a later
 * source in the same process would stop at once.
 */
#include "hidreader/bridge/tavrin.h"

#include "hidreader/bridge/trace.h"

#include <libudev.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

// Written by the signal handler while next() reads it, hence the volatile sig_atomic_t.
volatile sig_atomic_t g_stop = 0;

void onStopSignal(int) {
    g_stop = 1;
}

// "0003:0000072F:0000100D" (bus:vendor:product) of the HID parent.
bool idsOf(udev_device* hidraw, HidArrival& out) {
    // The parent belongs to the hidraw device and must not be unreferenced separately.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    // All three fields must parse. The example above gives vendor 0x072F and product 0x100D; the
    // bus is read but not kept.
    if (!id || sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3)
        return false;
    out.vendorId = uint16_t(vendor);
    out.productId = uint16_t(product);
    return true;
}

// The unref function is a template argument, so the smart pointers need not store a function
// pointer.
template <typename T, T* (*Unref)(T*)>
struct UdevPtrDeleter {
    void operator()(T* p) const { Unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevPtrDeleter<udev, udev_unref>>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevPtrDeleter<udev_monitor, udev_monitor_unref>>;
using EnumeratePtr =
    std::unique_ptr<udev_enumerate, UdevPtrDeleter<udev_enumerate, udev_enumerate_unref>>;
using DevicePtr = std::unique_ptr<udev_device, UdevPtrDeleter<udev_device, udev_device_unref>>;

class UdevArrivals final : public ArrivalSource {
public:
    UdevArrivals() : udev_(udev_new()) {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        if (!udev_)
            return;
        monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
        if (monitor_) {
            udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr);
            udev_monitor_enable_receiving(monitor_.get());
        }
        // Listing comes after the monitor is enabled, so a device plugged in between is not
        // missed, though it may then be queued twice.
        listPresent();
    }

    bool next(HidArrival& arrival) override {
        while (!g_stop) {
            if (!pending_.empty()) {
                arrival = pending_.front();
                pending_.pop_front();
                return true;
            }
            // Without a monitor the devices already present are still delivered before the source
            // ends.
            if (!monitor_)
                return false;
            pollfd p{udev_monitor_get_fd(monitor_.get()), POLLIN, 0};
            // The 500 ms limit bounds the delay when a signal lands between the g_stop test and
            // poll.
            const int ready = poll(&p, 1, 500);
            // EINTR is no failure: the loop goes round and tests g_stop again.
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0)
                receive();
        }
        return false;
    }

private:
    void listPresent() {
        EnumeratePtr e(udev_enumerate_new(udev_.get()));
        if (!e)
            return;
        udev_enumerate_add_match_subsystem(e.get(), "hidraw");
        udev_enumerate_scan_devices(e.get());
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
            DevicePtr device(
                udev_device_new_from_syspath(udev_.get(), udev_list_entry_get_name(entry)));
            HidArrival arrival;
            if (device && idsOf(device.get(), arrival))
                pending_.push_back(arrival);
        }
    }

    void receive() {
        DevicePtr device(udev_monitor_receive_device(monitor_.get()));
        const char* action = device ? udev_device_get_action(device.get()) : nullptr;
        HidArrival arrival;
        // Other actions, such as "remove", are dropped, as are devices whose ids cannot be read.
        if (action && std::strcmp(action, "add") == 0 && idsOf(device.get(), arrival))
            pending_.push_back(arrival);
    }

    // Declared before the monitor so that it is destroyed after it.
    UdevPtr udev_;
    MonitorPtr monitor_;
    std::deque<HidArrival> pending_;
};

}  // namespace

std::unique_ptr<ArrivalSource> makeUdevArrivals() {
    return std::make_unique<UdevArrivals>();
}

void followArrivals(ArrivalSource& source, const std::function<LONG(int)>& convert, int pauseMs) {
    HidArrival arrival;
    while (source.next(arrival)) {
        printf("Got HID device: VID=0x%04x PID=0x%04x...\n", arrival.vendorId, arrival.productId);
        fflush(stdout);
        hid_EncTrace(2, "Got HID device: VID=0x%04x PID=0x%04x", arrival.vendorId,
                     arrival.productId);
        usleep(useconds_t(pauseMs) * 1000);
        // The result is ignored, so a failed conversion does not end the loop. Only the mode is
        // passed, not the device that arrived.
        convert(kModeConvert);
    }
}
