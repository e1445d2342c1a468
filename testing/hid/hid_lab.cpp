#include "testing/hid/hid_lab.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hidlab {

namespace {

std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> after(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : all)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace

HidChip::HidChip(ChipOptions options)
    : options_(std::move(options)),
      chipLog_(dir_.file("chip.log")),
      cardLog_(dir_.file("card.log")) {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/testing/hid/hid_chip.py", chipLog_};
    if (options_.t0)
        argv.push_back("--t0");
    chip_ = std::make_unique<peerkit::ChildProcess>(argv);
    std::istringstream ports(chip_->readLine());
    std::string word;
    if (!(ports >> word >> cardPort_ >> hidPort_) || word != "ports")
        throw std::runtime_error("the emulated HID chip did not start");
    std::vector<std::string> cardArgv = {
        "/usr/bin/python3",
        std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/card_emulator.py",
        std::to_string(cardPort_),
        cardLog_,
        "--atr",
        options_.atr,
        "--fallback",
        options_.fallback};
    for (const auto& rule : options_.answers)
        cardArgv.insert(cardArgv.end(), {"--answer", rule});
    card_ = std::make_unique<peerkit::ChildProcess>(cardArgv);
    if (card_->readLine() != "inserted" || !waitForCard(true))
        throw std::runtime_error("the card did not come into the emulated HID chip");
}

HidChip::~HidChip() {
    card_.reset();
    chip_.reset();
}

std::string HidChip::entry() const {
    char ids[16];
    snprintf(ids, sizeof ids, "%04x|%04x", options_.vendor, options_.product);
    return options_.path + "|" + ids + "|ACS|ACR100 HID|" + std::to_string(hidPort_);
}

void HidChip::publish() const {
    publish({entry()});
}

void HidChip::publish(const std::vector<std::string>& entries) {
    std::string all;
    for (const auto& e : entries)
        all += (all.empty() ? "" : ";") + e;
    setenv("NEXA_HID_DEVICES", all.c_str(), 1);
}

std::string HidChip::dropinDirectory() {
    return NEXA_HID_DROPIN_DIR;
}

bool HidChip::waitForCard(bool present) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        chip_->send("card");
        if ((chip_->readLine() == "ok") == present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void HidChip::control(const std::string& line) {
    chip_->send(line);
    EXPECT_EQ(chip_->readLine(), "ok") << line;
}

std::string HidChip::card(const std::string& line) {
    card_->send(line);
    return card_->readLine();
}

void HidChip::pull() {
    EXPECT_EQ(card("pull"), "pulled");
    EXPECT_TRUE(waitForCard(false));
}

void HidChip::insert() {
    EXPECT_EQ(card("insert"), "inserted");
    EXPECT_TRUE(waitForCard(true));
}

std::vector<std::string> HidChip::messages() const {
    return after(lines(chipLog_), "hid ");
}

std::vector<std::string> HidChip::awaitMessages(size_t count) const {
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto all = messages();
        if (all.size() >= count)
            return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return messages();
}

std::vector<std::string> HidChip::cardLog() const {
    return lines(cardLog_);
}

std::vector<std::string> HidChip::apdus() const {
    return after(lines(cardLog_), "apdu ");
}

void HidChip::clearLogs() {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
}

}  // namespace hidlab
