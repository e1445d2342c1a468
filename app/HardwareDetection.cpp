/*
 * Reads the vendor and product ids of the attached USB devices through libudev and looks them up
 * in a fixed table of token models. attachedUsbDevices gathers the ids and matchTokenModel
 * compares them, so the matching can be run on a list made by hand. pcscServiceRuns is a separate
 * probe of the smart card service.
 */
#include "HardwareDetection.h"

#include <PCSC/winscard.h>
#include <libudev.h>

#include <memory>

namespace {

// One deleter serves the three udev types by overload, so early returns and continue release what
// they hold.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// A missing attribute becomes an empty string, which equals no id in the table. Lower case is
// needed because the ids are compared exactly.
QString attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    return value ? QString::fromLatin1(value).trimmed().toLower() : QString();
}

}  // namespace

const QList<TokenModel>& tokenModels() {
    // Being static, the list outlives its callers, so the pointer matchTokenModel returns stays
    // valid.
    static const QList<TokenModel> models = {
        {"0bda", "0169", "Pellova", "PELLOVA", "libnexapki.so", true},
        {"073d", "0c01", "Tarvex", "TARVEX", "libnexapki.so", true},
        {"072f", "100d", "Rindo", "RINDO", "libnexahipki.so", false},
    };
    return models;
}

QList<UsbId> attachedUsbDevices() {
    QList<UsbId> ids;
    UdevPtr<udev> context(udev_new());
    if (!context)
        return ids;
    UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "usb") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        return ids;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device)
            continue;
        const char* type = udev_device_get_devtype(device.get());
        // The usb subsystem also lists the interfaces of a device, which are entries of another
        // devtype.
        if (!type || qstrcmp(type, "usb_device") != 0)
            continue;
        ids.append({attribute(device.get(), "idVendor"), attribute(device.get(), "idProduct")});
    }
    return ids;
}

const TokenModel* matchTokenModel(const QList<UsbId>& devices) {
    // The table is the outer loop, so its order decides: with a Rindo and a Pellova attached, the
    // Pellova is returned whichever udev lists first.
    for (const TokenModel& model : tokenModels())
        for (const UsbId& id : devices)
            if (id.vendor == model.vendor && id.product == model.product)
                return &model;
    return nullptr;
}

bool pcscServiceRuns() {
    SCARDCONTEXT context = 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    // The context was wanted only for the answer and is given back at once.
    if (rv == SCARD_S_SUCCESS)
        SCardReleaseContext(context);
    return rv != SCARD_E_NO_SERVICE;
}
