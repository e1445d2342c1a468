// The compiled emulated reader chip (testing/hid/hid_chip) against hid_chip.py: two hosts on the
// chip's Unix socket send the same report sequence to each, and what every host receives, the
// chip's log and the card's log must be byte for byte the same.
#include "testing/hid/hid_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using peerkit::Bytes;

// A host's connection to the chip, as the drop-in hidapi opens one.
class Host {
public:
    explicit Host(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Host() { close(fd_); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // One hid_write buffer (report id first), framed.
    void write(const std::string& hexReport) {
        const Bytes report = peerkit::fromHex(hexReport);
        Bytes message = {uint8_t(report.size() >> 8), uint8_t(report.size())};
        message.insert(message.end(), report.begin(), report.end());
        ASSERT_EQ(send(fd_, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    }
    // Everything received until the bytes end with `until` (hex), or the chip closes the
    // connection ("closed" then ends the text), or 5 s pass ("timeout").
    std::string receive(const std::string& until) {
        std::string got;
        for (;;) {
            if (!until.empty() && got.size() >= until.size() &&
                got.compare(got.size() - until.size(), until.size(), until) == 0)
                return got;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return got + " timeout";
            unsigned char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return got + " closed";
            got += peerkit::hex(buffer, size_t(n));
        }
    }

private:
    int fd_;
};

// The framed 64-byte input report of a message (hex).
std::string report(const std::string& message) {
    return "0040" + message + std::string(128 - message.size(), '0');
}

// The transcript of one run: each step's bytes as the two hosts received them, then the logs.
std::vector<std::string> transcript(bool compiled) {
    if (compiled)
        setenv("NEXA_HID_CHIP", "compiled", 1);
    else
        unsetenv("NEXA_HID_CHIP");
    hidlab::ChipOptions options;
    options.answers = {"00b0000000=" + std::string(300, 'c') + "9000", "00a4040002*=6f009000"};
    hidlab::HidChip chip(options);
    unsetenv("NEXA_HID_CHIP");
    const std::string path = chip.entry().substr(chip.entry().rfind('|') + 1);
    std::vector<std::string> out;
    auto a = std::make_unique<Host>(path);
    auto b = std::make_unique<Host>(path);
    out.push_back("greetings " + a->receive("0000") + " " + b->receive("0000"));
    // Host A's commands, then an echo no step answers, so that both hosts' bytes end there.
    const std::string sync = report("010000045a5a5a5a");
    const auto step = [&](const std::string& name, const std::vector<std::string>& writes,
                          const std::vector<std::string>& controls = {}) {
        for (const auto& line : controls)
            chip.control(line);
        for (const auto& w : writes)
            a->write(w);
        a->write("00010a00045a5a5a5a");
        out.push_back(name + " a " + a->receive(sync) + " b " + b->receive(sync));
    };
    step("status", {"0001010000"});
    step("power on in two reports", {"000180", "000000"});
    step("apdu of a long answer", {"0001a00005" + std::string("00b0000000")});
    step("apdu in two reports", {"0001a1000700a4", "04000002" + std::string("3f00")});
    step("no marker", {"0002"});
    step("no marker, whole", {"0002010000"});
    step("unknown ins", {"0001550000"});
    step("echo with trailing bytes", {"00010a00050102030405ffff"});
    step("status override", {"0001070000"}, {"status 6A"});
    step("announce", {"00010a0002abcd"}, {"announce 3"});
    step("mute", {"00010b0000"}, {"mute"});
    step("t0 card type", {"0001010000"}, {"cardtype 12"});
    step("power off then apdu", {"0001810000", "0001a0000100"});
    chip.pull();
    step("no card", {"0001800000", "0001010000", "0001a0000500b0000000"});
    chip.insert();
    step("card back", {"0001800000", "0001010000"});
    chip.control("gone");
    out.push_back("gone a " + a->receive("") + " b " + b->receive(""));
    out.push_back("refused " + Host(path).receive(""));
    chip.control("back");
    a = std::make_unique<Host>(path);
    out.push_back("back " + a->receive("0000"));
    a->write("0001b00000");
    out.push_back("left hid mode " + a->receive(""));
    out.push_back("after leaving " + Host(path).receive(""));
    for (const auto& m : chip.messages())
        out.push_back("log " + m);
    for (const auto& line : chip.cardLog())
        out.push_back("card " + line);
    return out;
}

TEST(EmulatedChips, CompiledChipAnswersAsTheScript) {
    const auto script = transcript(false);
    const auto compiled = transcript(true);
    EXPECT_EQ(compiled.size(), script.size());
    for (size_t i = 0; i < std::min(script.size(), compiled.size()); ++i)
        EXPECT_EQ(compiled[i], script[i]);
    // The script's own answers, so that a chip answering nothing cannot pass.
    ASSERT_GE(script.size(), 3u);
    EXPECT_EQ(script[0], "greetings 0000 0000");
    const std::string sync = report("010000045a5a5a5a");
    const std::string status = report("01000010" + std::string(20, '0') + "2020000d0001");
    EXPECT_EQ(script[1], "status a " + status + sync + " b " + status + sync);
    EXPECT_NE(std::find(script.begin(), script.end(), "card apdu 00b0000000"), script.end());
}

}  // namespace
