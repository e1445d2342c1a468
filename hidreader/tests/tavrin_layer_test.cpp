// Tavrin over the bridge's own PC/SC layer and the emulated token reader chip: listing,
// conversion (the device's last message, after which it leaves the list), no device, and the
// configuration file beside the program (prefix and device lists, refused with a wrong MAC).
#include "hidreader/tests/conf_mac.h"
#include "testing/hid/hid_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace {

const std::string kBuilt = std::string(NEXA_BINARY_DIR) + "/hidreader/bridge/Tavrin";

class TavrinLayer : public ::testing::Test {
protected:
    // Tavrin copied into a folder of its own, where its Tavrin.conf goes.
    TavrinLayer() : program_(dir_.path() / "Tavrin") {
        fs::copy_file(kBuilt, program_);
        fs::permissions(program_, fs::perms::owner_all);
    }
    peerkit::ProgramResult run(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {program_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" + hidlab::HidChip::dropinDirectory(),
                                        "TMPDIR=" + locks_.path().string(),
                                        "NEXA_TRACE_DIR=/nonexistent/nexa-trace"};
        for (auto& e : peerkit::sanitizerEnvironment())
            env.push_back(e);
        return peerkit::run(argv, {}, env);
    }
    void writeConf(const std::vector<std::string>& lines, bool spoil = false) {
        std::string mac = conftest::opensslMac(lines);
        if (spoil)
            mac[0] = mac[0] == 'A' ? 'B' : 'A';
        std::string content;
        for (const auto& l : lines)
            content += l + "\n";
        peerkit::writeFile(dir_.path() / "Tavrin.conf", content + mac + "\n");
    }

    peerkit::TempDir dir_, locks_;
    fs::path program_;
};

}  // namespace

TEST_F(TavrinLayer, ListsConvertsAndTheDeviceLeaves) {
    hidlab::HidChip chip;
    chip.publish();
    const auto listed = run({"-l", "-v"});
    EXPECT_EQ(listed.status, 0) << listed.output << listed.error;
    EXPECT_TRUE(std::regex_match(
        listed.output, std::regex("Reader: 'Nexafil Rindo 00'\nChecking Reader: 'Nexafil Rindo "
                                  "00'\nSCardGetStatusChange\\(\\): result: 0x00000000, state: "
                                  "0x[0-9A-F]{8}\n")))
        << listed.output;

    chip.clearLogs();
    const auto converted = run({"-c", "-v"});
    EXPECT_EQ(converted.status, 0) << converted.output << converted.error;
    EXPECT_EQ(converted.output,
              "Reader: 'Nexafil Rindo 00'\nReader converted successfully: 'Nexafil Rindo 00'\n");
    const auto messages = chip.awaitMessage("01b0000000");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "01b0000000") << "the conversion is the last message";

    const auto after = run({"-l", "-v"});
    EXPECT_EQ(after.status, 46) << after.output << "the device left HID mode: no reader";
    EXPECT_EQ(chip.messages(), messages) << "nothing sent to a converted device";
}

TEST_F(TavrinLayer, NoDeviceExits46) {
    hidlab::HidChip::publish({});
    const auto listed = run({"-l", "-v"});
    EXPECT_EQ(listed.status, 46) << listed.output << listed.error;
    EXPECT_EQ(listed.output, "An error occurred: 0x8010002e\n");
}

// A configuration MAC'd by openssl sets the prefix and the device lists with display names; one
// with a wrong MAC changes nothing.
TEST_F(TavrinLayer, ConfigurationBesideTheProgram) {
    hidlab::HidChip chip({.vendor = 0x1234, .product = 0x5678});
    chip.publish();
    struct Case {
        bool spoil;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {false, 0, "Reader: 'ACME Token Lab 00'\n"},
        {true, 46, ""},
    };
    for (const Case& c : cases) {
        writeConf({"name_prefix=ACME", "debug_level=9",
                   "tokndriver=vid_072f&pid_100d=Nexafil "
                   "Rindo,vid_1234&pid_5678=Token Lab",
                   "nfctokndriver="},
                  c.spoil);
        const auto listed = run({"-l"});
        EXPECT_EQ(listed.status, c.status) << listed.output << listed.error;
        EXPECT_EQ(listed.output.substr(0, std::strlen(c.output) + (c.spoil ? 1 : 0)), c.output)
            << "a wrong MAC leaves the built-in list, where these ids are not";
    }
}
