// The emulated HID reader chip of the token with testing/pcsc's card emulator as its card, for
// the tests of the bridge and the module's HID variant. The chip (hid_chip.py, or the same chip
// compiled, hid_chip, when NEXA_HID_CHIP=compiled) runs as a child process; programs reach it
// through the drop-in libhidapi-hidraw.so.0 of this folder, which reads the devices from
// NEXA_HID_DEVICES (a Unix socket per chip, as local as pcsc-lite's link to pcscd; the card stays
// behind the chip's TCP port, as behind vpcd's). Both children stop when the object goes away.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <memory>
#include <string>
#include <vector>

namespace hidlab {

inline constexpr const char* kT1Atr = "3B8F8001804F0CA000000306030001000000006A";
inline constexpr const char* kT0Atr = "3B0200FF";

// Starts an emulated chip (a script of testing/hid/ with its log and extra arguments) and reads the
// card and HID ports it announces; throws, naming `what`, when it does not start.
std::unique_ptr<peerkit::ChildProcess> startChipScript(const std::string& script,
                                                       std::vector<std::string> extra,
                                                       const std::string& log, int& cardPort,
                                                       int& hidPort, const std::string& what);
// Starts the token's reader chip, hid_chip.py or, when NEXA_HID_CHIP is "compiled", the compiled
// hid_chip (never for a card inside the chip's process, which only the script can host).
std::unique_ptr<peerkit::ChildProcess> startTokenChip(const std::vector<std::string>& extra,
                                                      const std::string& log, int& cardPort,
                                                      int& hidPort, bool cardInside = false);
// Starts testing/pcsc's card emulator on a chip's card port with the scripted ATR, fallback answer
// and answer rules (or a card model: its file, then its arguments); returns once it reports the
// card inserted, else throws, naming `what`.
std::unique_ptr<peerkit::ChildProcess> startChipCard(int cardPort, const std::string& log,
                                                     const std::string& atr,
                                                     const std::string& fallback,
                                                     const std::vector<std::string>& answers,
                                                     const std::string& what,
                                                     const std::vector<std::string>& model = {});

struct ChipOptions {
    std::string atr = kT1Atr;          // hex
    bool t0 = false;                   // the card type the status record reports (12 or 13)
    std::vector<std::string> answers;  // "COMMAND=RESPONSE" in hex, as the card emulator takes
    std::string fallback = "9000";
    std::string path = "/dev/hidraw-emu0";
    unsigned short vendor = 0x072F, product = 0x100D;
    std::vector<std::string> model;  // a card model of testing/pcsc (file, arguments) instead
    // The card emulator in the chip's own process, as a token's card sits inside its chip: the
    // same emulator code and answers without the TCP hop; no card() control lines then.
    bool cardInside = false;
};

class HidChip {
public:
    // Starts the chip and puts the card on it; throws std::runtime_error when it cannot.
    explicit HidChip(ChipOptions options = {});
    ~HidChip();
    HidChip(const HidChip&) = delete;
    HidChip& operator=(const HidChip&) = delete;

    // This device's NEXA_HID_DEVICES entry.
    std::string entry() const;
    // Sets NEXA_HID_DEVICES of this process to the given entries (this chip's alone by default).
    void publish() const;
    static void publish(const std::vector<std::string>& entries);
    // The folder of the drop-in hidapi (for LD_LIBRARY_PATH of child programs).
    static std::string dropinDirectory();

    // A control line for the chip ("gone", "back", "mute", "status XX", "announce N"); fails the
    // test unless acknowledged.
    void control(const std::string& line);
    // A control line for the card ("pull", "insert", "atr HEX", "answer C=R", ...).
    std::string card(const std::string& line);
    // Takes the card out / puts it back, waiting until the chip has seen it.
    void pull();
    void insert();
    // Stops the chip's process until thaw(): what hosts send meanwhile reaches it in one round of
    // events, in the order sent.
    void freeze();
    void thaw();

    // The command messages the chip got ("hid <hex>" lines, hex only), and the card's log.
    std::vector<std::string> messages() const;
    // The same once at least count are logged (a command whose answer is not read may still be
    // on its way), or after 5 s.
    std::vector<std::string> awaitMessages(size_t count) const;
    // The same once the given message is logged (one sent without reading an answer may be logged
    // after its sender has ended), or after 5 s.
    std::vector<std::string> awaitMessage(const std::string& message) const;
    std::vector<std::string> cardLog() const;
    // The command APDUs the card got, lower-case hex.
    std::vector<std::string> apdus() const;
    void clearLogs();
    const peerkit::TempDir& dir() const { return dir_; }

private:
    bool waitForCard(bool present);
    peerkit::TempDir dir_;
    ChipOptions options_;
    std::string chipLog_, cardLog_;
    std::string socket_;  // the chip's Unix socket for hosts, named in its device entry
    int cardPort_ = 0, hidPort_ = 0;
    bool frozen_ = false;
    std::unique_ptr<peerkit::ChildProcess> chip_;
    std::unique_ptr<peerkit::ChildProcess> card_;
};

}  // namespace hidlab
