// A private PC/SC service with virtual readers, and cards on them that a test scripts.
//
// PcscLab starts its own pcscd (in the foreground, under `unshare --mount` with a private folder
// over /run/pcscd, so that it never meets the machine's service or another test's) with one
// vsmartcard-vpcd reader entry on a free pair of 127.0.0.1 ports: readers "Virtual PCD 00 00" and
// "Virtual PCD 00 01". The clients of this process, and the programs it starts, reach it through
// PCSCLITE_CSOCK_NAME, which the lab sets. CardEmulator runs testing/pcsc/card_emulator.py on one
// of those readers: a card with a scripted ATR and answers (or a card model of its own), which logs
// every message it gets before it answers, and can be pulled out and put back. Both stop when the
// objects go away, also when the test fails.
//
// pcsc-lite's client library reads PCSCLITE_CSOCK_NAME once per process: every lab of a process
// serves the same socket path, so labs follow one another (tests that use one take the CTest
// resource lock "pcscd").
#pragma once

#include "testing/peerkit/peerkit.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pcsclab {

// The readers of the lab's vpcd entry, by slot.
inline constexpr const char* kReader = "Virtual PCD 00 00";
inline constexpr const char* kSecondReader = "Virtual PCD 00 01";

// ATRs for the cards of tests: one that offers T=1 (and T=0), one that knows T=0 alone.
inline constexpr const char* kT1Atr = "3B8F8001804F0CA000000306030001000000006A";
inline constexpr const char* kT0Atr = "3B0200FF";

class PcscLab {
public:
    // Starts pcscd and waits until it lists both readers; throws std::runtime_error when it
    // cannot.
    PcscLab();
    ~PcscLab();
    PcscLab(const PcscLab&) = delete;
    PcscLab& operator=(const PcscLab&) = delete;

    // The port of the reader in slot 0 or 1, where its card connects.
    int port(int slot = 0) const { return port_ + slot; }
    static const char* reader(int slot = 0) { return slot == 0 ? kReader : kSecondReader; }
    // The entry that points a client program at this service ("PCSCLITE_CSOCK_NAME=...").
    static std::string clientEnvironment();
    const peerkit::TempDir& dir() const { return dir_; }

    // The reader's event-state word as pcscd reports it now (0 when it cannot say).
    static unsigned long readerState(const char* reader);
    // Waits until the reader's card is present (or absent) and, when given, pcscd's event counter
    // of the reader has left `since`; false when that does not happen within the patience.
    static bool waitForCard(const char* reader, bool present, long since = -1,
                            std::chrono::milliseconds patience = std::chrono::seconds(15));

private:
    bool start();

    peerkit::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<peerkit::ChildProcess> pcscd_;
};

struct CardOptions {
    std::string atr = kT1Atr;          // hex
    std::vector<std::string> answers;  // "COMMAND=RESPONSE" in hex; a trailing "*" ends a prefix
    std::string fallback = "6D00";     // the answer to every other command
    // A card model (python file with make_card(arguments)) instead of the scripted card.
    std::string model;
    std::vector<std::string> modelArguments;
    int slot = 0;
};

class CardEmulator {
public:
    // Puts the card into the reader and waits until pcscd sees it; throws when it does not.
    explicit CardEmulator(PcscLab& lab, CardOptions options = {});
    ~CardEmulator();
    CardEmulator(const CardEmulator&) = delete;
    CardEmulator& operator=(const CardEmulator&) = delete;

    const char* reader() const { return PcscLab::reader(slot_); }
    // Take the card out / put it back / both, one after the other; each waits until pcscd has seen
    // it (a card changed under a client's handle).
    void pull();
    void insert();
    void reinsert();
    // A control line for the card ("atr HEX", "answer C=R", "fallback HEX", a model's own);
    // fails the test unless the card acknowledges it with "ok".
    void control(const std::string& line);

    // Every line of the card's log so far ("apdu <hex>", "power-on", "power-off", "reset", "atr").
    std::vector<std::string> log() const;
    // The command APDUs in the log, as lower-case hex.
    std::vector<std::string> commands() const;
    const std::string& logFile() const { return logFile_; }
    // Forgets the log so far.
    void clearLog();

private:
    std::string request(const std::string& line);

    std::string logFile_;
    int slot_;
    std::unique_ptr<peerkit::ChildProcess> process_;
};

}  // namespace pcsclab
