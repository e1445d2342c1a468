// An emulated token reader chip (testing/hid) holding testing/pcsc's CNS card model, for the
// module's HID variant as whole programs load it: the NEXA_HID_DEVICES entry of its device, the
// commands it got and the files the card model dumps. Both children stop with the object.
#pragma once

#include "testing/hid/hid_lab.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace winscardtest {

class ModelReader {
public:
    // The device's path ("/dev/hidraw-emu0"), where logs and the model's dump go, and more
    // arguments for the card model.
    ModelReader(const std::string& path, const peerkit::TempDir& dir, const std::string& smKey,
                const std::vector<std::string>& modelArguments = {})
        : path_(path),
          chipLog_(dir.file("chip.log")),
          cardLog_(dir.file("card.log")),
          dump_(dir.file("dump")) {
        std::filesystem::create_directories(dump_);
        int cardPort = 0;
        chip_ = hidlab::startTokenChip({}, chipLog_, cardPort, hidPort_);
        std::vector<std::string> argv = {
            "/usr/bin/python3",
            std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/card_emulator.py",
            std::to_string(cardPort),
            cardLog_,
            "--model",
            std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/cns_card.py",
            "--ds-key",
            smKey,
            "--dump",
            dump_};
        argv.insert(argv.end(), modelArguments.begin(), modelArguments.end());
        card_ = std::make_unique<peerkit::ChildProcess>(argv);
        if (card_->readLine() != "inserted")
            throw std::runtime_error("the card model did not start");
    }
    std::string entry() const {
        return path_ + "|072f|100d|ACS|ACR100 HID|" + std::to_string(hidPort_);
    }
    // A control line for the chip ("gone", "back"); its answer.
    std::string control(const std::string& line) {
        chip_->send(line);
        return chip_->readLine();
    }
    std::string dump(const std::string& name) const { return dump_ + "/" + name; }
    // The chip's command messages ("hid " lines) and the card's lines starting with prefix.
    std::vector<std::string> messages() const { return lines(chipLog_, "hid "); }
    std::vector<std::string> cardLines(const std::string& prefix) const {
        return lines(cardLog_, prefix);
    }

private:
    static std::vector<std::string> lines(const std::string& file, const std::string& prefix) {
        std::vector<std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    std::string path_, chipLog_, cardLog_, dump_;
    int hidPort_ = 0;
    std::unique_ptr<peerkit::ChildProcess> chip_, card_;
};

}  // namespace winscardtest
