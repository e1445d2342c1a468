/*
 * Runs an emulated reader chip and its card as child processes and lets a test steer and observe
 * them. The chip has to start first, because its opening line gives the port the card connects to;
 * construction ends only when the chip itself reports the card. Steering is a line sent to a child
 * followed by one line read back, and the two must stay paired, or later replies would be taken
 * for the wrong request. Observation goes through the log files, which are read afresh on each
 * query.
 */
#include "testing/hid/hid_lab.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hidlab {

namespace {

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Searching backwards from position 0 can match only at the start of the line. With the prefix
// "hid ", the line "hid 01010000" yields "01010000"; lines without the prefix are dropped.
std::vector<std::string> after(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : all)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace

namespace {

std::unique_ptr<peerkit::ChildProcess> startChip(const std::vector<std::string>& argv,
                                                 int& cardPort, int& hidPort,
                                                 const std::string& what) {
    auto chip = std::make_unique<peerkit::ChildProcess>(argv);
    // Waits for the chip's first line, such as "ports 40001 40002", which gives the card port and
    // then the HID port. If the word or either number is missing, the exception also releases the
    // child.
    std::istringstream ports(chip->readLine());
    std::string word;
    if (!(ports >> word >> cardPort >> hidPort) || word != "ports")
        throw std::runtime_error("the emulated " + what + " did not start");
    return chip;
}

}  // namespace

std::unique_ptr<peerkit::ChildProcess> startChipScript(const std::string& script,
                                                       std::vector<std::string> extra,
                                                       const std::string& log, int& cardPort,
                                                       int& hidPort, const std::string& what) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(NEXA_SOURCE_DIR) + "/testing/hid/" + script, log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return startChip(argv, cardPort, hidPort, what);
}

std::unique_ptr<peerkit::ChildProcess> startTokenChip(const std::vector<std::string>& extra,
                                                      const std::string& log, int& cardPort,
                                                      int& hidPort, bool cardInside) {
    const char* chosen = getenv("NEXA_HID_CHIP");
    // Anything but the exact value "compiled", an unset variable included, selects the script.
    if (cardInside || !chosen || std::string(chosen) != "compiled")
        return startChipScript("hid_chip.py", extra, log, cardPort, hidPort, "HID chip");
    std::vector<std::string> argv = {NEXA_HID_CHIP_PROGRAM, log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return startChip(argv, cardPort, hidPort, "HID chip");
}

namespace {

// The card emulator's arguments after its port: log, ATR, fallback, answer rules or model.
std::vector<std::string> cardArguments(const std::string& log, const std::string& atr,
                                       const std::string& fallback,
                                       const std::vector<std::string>& answers,
                                       const std::vector<std::string>& model) {
    std::vector<std::string> argv = {log, "--atr", atr, "--fallback", fallback};
    for (const auto& rule : answers)
        argv.insert(argv.end(), {"--answer", rule});
    // The check keeps front() and begin() + 1 valid. The model comes last because its own
    // arguments follow it without an option name: {"m.py", "x"} becomes --model m.py x.
    if (!model.empty()) {
        argv.insert(argv.end(), {"--model", model.front()});
        argv.insert(argv.end(), model.begin() + 1, model.end());
    }
    return argv;
}

}  // namespace

std::unique_ptr<peerkit::ChildProcess> startChipCard(int cardPort, const std::string& log,
                                                     const std::string& atr,
                                                     const std::string& fallback,
                                                     const std::vector<std::string>& answers,
                                                     const std::string& what,
                                                     const std::vector<std::string>& model) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/card_emulator.py",
        std::to_string(cardPort)};
    for (auto& a : cardArguments(log, atr, fallback, answers, model))
        argv.push_back(std::move(a));
    auto card = std::make_unique<peerkit::ChildProcess>(argv);
    if (card->readLine() != "inserted")
        throw std::runtime_error("the card did not come into the emulated " + what);
    return card;
}

// The log and socket paths can be built here because dir_ is declared, and so constructed, before
// them. If the body throws, the destructor does not run, but the members already built are
// destroyed in reverse order, the card before the chip.
HidChip::HidChip(ChipOptions options)
    : options_(std::move(options)),
      chipLog_(dir_.file("chip.log")),
      cardLog_(dir_.file("card.log")),
      socket_(dir_.file("hid.sock")) {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
    std::vector<std::string> extra = {"--unix", socket_};
    if (options_.t0)
        extra.push_back("--t0");
    if (options_.cardInside) {
        extra.push_back("--card-inside");
        for (auto& a : cardArguments(cardLog_, options_.atr, options_.fallback, options_.answers,
                                     options_.model))
            extra.push_back(std::move(a));
    }
    chip_ = startTokenChip(extra, chipLog_, cardPort_, hidPort_, options_.cardInside);
    // With the card inside the chip, card_ stays null, which is how card() knows that there is no
    // emulator to talk to.
    if (!options_.cardInside)
        card_ = startChipCard(cardPort_, cardLog_, options_.atr, options_.fallback,
                              options_.answers, "HID chip", options_.model);
    // The emulator's "inserted" does not prove that the chip has accepted the connection yet, so
    // the chip is asked as well.
    if (!waitForCard(true))
        throw std::runtime_error("the card did not come into the emulated HID chip");
}

HidChip::~HidChip() {
    // A stopped process cannot react to its input closing, so the chip has to run again before it
    // is shut down.
    if (frozen_)
        thaw();
    card_.reset();
    chip_.reset();
}

std::string HidChip::entry() const {
    char ids[16];
    // The IDs are padded to four lower-case hex digits: 0x072F and 0x100D give "072f|100d", nine
    // characters and the terminator.
    snprintf(ids, sizeof ids, "%04x|%04x", options_.vendor, options_.product);
    return options_.path + "|" + ids + "|ACS|ACR100 HID|" + socket_;
}

void HidChip::publish() const {
    publish({entry()});
}

void HidChip::publish(const std::vector<std::string>& entries) {
    std::string all;
    for (const auto& e : entries)
        all += (all.empty() ? "" : ";") + e;
    // Replaces any earlier value, and reaches only child programs started afterwards; those
    // already running keep their own environment.
    setenv("NEXA_HID_DEVICES", all.c_str(), 1);
}

std::string HidChip::dropinDirectory() {
    return NEXA_HID_DROPIN_DIR;
}

// Polls up to 500 times with 10 ms pauses, about 5 s in all. When waiting for absence, any reply
// other than "ok" counts as no card.
bool HidChip::waitForCard(bool present) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        chip_->send("card");
        if ((chip_->readLine() == "ok") == present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Not for use between freeze() and thaw(): a stopped chip cannot acknowledge the line.
void HidChip::control(const std::string& line) {
    chip_->send(line);
    EXPECT_EQ(chip_->readLine(), "ok") << line;
}

std::string HidChip::card(const std::string& line) {
    if (!card_) {
        ADD_FAILURE() << "the card inside the chip takes no control lines: " << line;
        return {};
    }
    card_->send(line);
    return card_->readLine();
}

// The emulator's reply and the chip's view are separate events, so without the wait a command sent
// next could still find the card marked as present.
void HidChip::pull() {
    EXPECT_EQ(card("pull"), "pulled");
    EXPECT_TRUE(waitForCard(false));
}

void HidChip::insert() {
    EXPECT_EQ(card("insert"), "inserted");
    EXPECT_TRUE(waitForCard(true));
}

// Returns once the kernel reports the process stopped ("T" after the command name in its stat).
void HidChip::freeze() {
    ASSERT_EQ(kill(chip_->pid(), SIGSTOP), 0);
    // Set before the wait, so that the destructor resumes the chip even when the stop is never
    // confirmed.
    frozen_ = true;
    const std::string stat = "/proc/" + std::to_string(chip_->pid()) + "/stat";
    for (int attempt = 0; attempt < 500; ++attempt) {
        const std::string line = peerkit::readFile<std::string>(stat);
        // The command name stands in parentheses and may itself contain some, so the last one
        // marks its end. In "123 (hid_chip) T 1" the four characters from there are ") T ".
        const size_t end = line.rfind(')');
        if (end != std::string::npos && line.compare(end, 4, ") T ") == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the chip did not stop";
}

void HidChip::thaw() {
    EXPECT_EQ(kill(chip_->pid(), SIGCONT), 0);
    frozen_ = false;
}

std::vector<std::string> HidChip::messages() const {
    return after(lines(chipLog_), "hid ");
}

// May return more than count messages, and after the timeout fewer, so callers still have to check
// the size.
std::vector<std::string> HidChip::awaitMessages(size_t count) const {
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto all = messages();
        if (all.size() >= count)
            return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return messages();
}

// The whole line must match, without the "hid " prefix; the compiled chip logs lower-case hex, so
// an upper-case message would never be found there. After a timeout the list comes back without
// the message.
std::vector<std::string> HidChip::awaitMessage(const std::string& message) const {
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto all = messages();
        if (std::find(all.begin(), all.end(), message) != all.end())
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

// Counts for awaitMessages start again from zero after this. The compiled chip keeps its log open
// for appending, so its next line goes to the new end of the emptied file.
void HidChip::clearLogs() {
    peerkit::writeFile(chipLog_, std::string());
    peerkit::writeFile(cardLog_, std::string());
}

}  // namespace hidlab
