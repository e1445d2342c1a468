/*
 * Runs an emulated NFC controller and its card as two child processes and reads back what each of
 * them logged. The constructor empties both logs, starts the controller, then the card on the
 * controller's card port, and waits for the controller to acknowledge it. Control lines go to the
 * children one at a time, each answered by one line. Messages, commands and APDUs are parsed
 * afresh from the log files at each call.
 */
#include "testing/hid/nfc_lab.h"

#include "testing/hid/hid_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hidlab {

namespace {

std::vector<std::string> linesAfter(const std::string& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace

NfcChip::NfcChip(NfcOptions options)
    : options_(std::move(options)),
      chipLog_(dir_.file("nfc.log")),
      cardLog_(dir_.file("card.log")) {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
    chip_ = startChipScript("pn533_chip.py", {}, chipLog_, cardPort_, hidPort_, "NFC controller");
    card_ = startChipCard(cardPort_, cardLog_, options_.atr, options_.fallback, options_.answers,
                          "NFC controller");
    // Up to 500 tries, 10 ms apart, give the card about five seconds to reach the controller; "iso
    // off" goes out only after this wait.
    for (int attempt = 0; attempt < 500; ++attempt) {
        chip_->send("card");
        if (chip_->readLine() == "ok")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!options_.iso)
        control("iso off");
}

NfcChip::~NfcChip() {
    card_.reset();
    chip_.reset();
}

std::string NfcChip::entry() const {
    char ids[16];
    // Hex without a 0x prefix, the form of the device list's id fields: the default options give
    // "2f3a|0301".
    snprintf(ids, sizeof ids, "%04x|%04x", options_.vendor, options_.product);
    return options_.path + "|" + ids + "|Nexafil|NFC Rindo|" + std::to_string(hidPort_);
}

void NfcChip::publish() const {
    setenv("NEXA_HID_DEVICES", entry().c_str(), 1);
}

void NfcChip::control(const std::string& line) {
    chip_->send(line);
    EXPECT_EQ(chip_->readLine(), "ok") << line;
}

std::string NfcChip::card(const std::string& line) {
    card_->send(line);
    return card_->readLine();
}

std::vector<std::string> NfcChip::messages() const {
    return linesAfter(chipLog_, "hid ");
}

std::vector<std::string> NfcChip::commands() const {
    // TFI and command from the extended frame at byte 17 of each message (LEN at 22-23).
    std::vector<std::string> out;
    for (const auto& message : messages()) {
        const auto m = peerkit::fromHex(message);
        if (m.size() < 25)
            continue;
        // The length is big-endian, so bytes 01 04 mean 260. Byte 24 is its checksum and the TFI
        // follows at 25; the minimum below keeps a cut-off message from being read past its end.
        const size_t len = size_t(m[22]) << 8 | m[23];
        out.push_back(peerkit::hex(m.data() + 25, std::min(len, m.size() - 25)));
    }
    return out;
}

std::vector<std::string> NfcChip::apdus() const {
    return linesAfter(cardLog_, "apdu ");
}

void NfcChip::clearLogs() {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
}

}  // namespace hidlab
