// The emulated NFC token (pn533_chip.py): a PN533-class controller behind the HID report
// protocol, with testing/pcsc's card emulator as its ISO/IEC 14443-4 card and MIFARE Classic
// tags added by control lines. Reached through the drop-in hidapi like the token's chip.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <memory>
#include <string>
#include <vector>

namespace hidlab {

struct NfcOptions {
    std::string atr = "3B8F8001804F0CA000000306030001000000006A";
    std::vector<std::string> answers;  // "COMMAND=RESPONSE" in hex, as the card emulator takes
    std::string fallback = "9000";
    bool iso = true;  // the card emulator is in the field
    std::string path = "/dev/hidraw-nfc0";
    unsigned short vendor = 0x2F3A, product = 0x0301;
};

class NfcChip {
public:
    // Starts the controller and its card; throws std::runtime_error when it cannot.
    explicit NfcChip(NfcOptions options = {});
    ~NfcChip();
    NfcChip(const NfcChip&) = delete;
    NfcChip& operator=(const NfcChip&) = delete;

    std::string entry() const;
    // Sets NEXA_HID_DEVICES of this process to this device alone.
    void publish() const;
    // A control line of the controller (fails the test unless acknowledged).
    void control(const std::string& line);
    // A control line of the card emulator ("pull", "insert", ...), its acknowledgement back.
    std::string card(const std::string& line);
    // The messages the controller got (hex), its controller commands (hex from TFI D4, read from
    // the messages), and the command APDUs the card got.
    std::vector<std::string> messages() const;
    std::vector<std::string> commands() const;
    std::vector<std::string> apdus() const;
    void clearLogs();

private:
    peerkit::TempDir dir_;
    NfcOptions options_;
    std::string chipLog_, cardLog_;
    int cardPort_ = 0, hidPort_ = 0;
    std::unique_ptr<peerkit::ChildProcess> chip_;
    std::unique_ptr<peerkit::ChildProcess> card_;
};

}  // namespace hidlab
