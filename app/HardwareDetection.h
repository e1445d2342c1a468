// Which supported USB token model is attached, from the USB devices the kernel lists (libudev),
// and whether the PC/SC service answers.
#pragma once

#include <QList>
#include <QString>

struct UsbId {
    QString vendor;   // four lower-case hex digits, as in sysfs idVendor
    QString product;  // idProduct
};

struct TokenModel {
    QString vendor;
    QString product;
    QString deviceName;
    QString logLine;
    QString module;  // file name of the PKCS#11 module
    bool needsPcscd;
};

// The models in the order they are tried.
const QList<TokenModel>& tokenModels();
// The ids of every USB device (devtype usb_device) the system lists; empty when none or no udev.
QList<UsbId> attachedUsbDevices();
// The first model of the table whose two ids belong to one device; nullptr for none.
const TokenModel* matchTokenModel(const QList<UsbId>& devices);
// True unless establishing a PC/SC context answers that the service is not running.
bool pcscServiceRuns();
