// The bridge's configuration file, its MAC lines made by openssl.
#include "hidreader/bridge/configuration.h"
#include "hidreader/tests/conf_mac.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using conftest::kKey;
using conftest::opensslMac;

// The end also follows the last line, so a MAC appended to the result stands on a line of its own.
std::string joinLines(const std::vector<std::string>& lines, const std::string& end) {
    std::string out;
    for (const auto& l : lines)
        out += l + end;
    return out;
}

// Writes a configuration file into a temporary directory that lives as long as the object. The
// tests often load from a temporary ConfFile, so the file is already gone when the pairs are
// looked up.
class ConfFile {
public:
    explicit ConfFile(const std::string& content) {
        peerkit::writeFile(dir_.path() / "Tavrin.conf", content);
    }
    std::unique_ptr<Configuration> load() const {
        unsigned char key[24];
        bridgeConfigurationKey(key);
        // The path is passed without ".conf", though the file on disk has it.
        return std::make_unique<Configuration>((dir_.path() / "Tavrin").c_str(), key);
    }
    const peerkit::TempDir& dir() const { return dir_; }

private:
    peerkit::TempDir dir_;
};

}  // namespace

TEST(BridgeConfiguration, AcceptedFilesAndTheirPairs) {
    const std::vector<std::string> lines = {
        "; a comment", "Debug_Level=3", "name_prefix=Nexa",    "tokndriver=vid_072f&pid_100d=Rindo",
        "#x=1",        "_y=2",          "name prefix =spaced", "no pair here"};
    const std::string mac = opensslMac(lines);
    const auto conf = ConfFile(joinLines(lines, "\n") + mac).load();
    // Five of the lines count, and the MAC line is the sixth; those starting with ";", "#" and "_"
    // do not.
    EXPECT_EQ(conf->count(), 6) << "lines without \"=\" (the MAC line too) are empty-valued keys";
    ASSERT_NE(conf->getValue("debug_level"), nullptr);
    // The file spells it Debug_Level: keys are found whatever their case.
    EXPECT_STREQ(conf->getValue("DEBUG_LEVEL"), "3");
    EXPECT_STREQ(conf->getValue("name_prefix"), "Nexa");
    EXPECT_STREQ(conf->getValue("name prefix "), "spaced");
    EXPECT_EQ(conf->getValue("name prefix"), nullptr) << "the key keeps its blank";
    EXPECT_EQ(conf->getValue("#x"), nullptr);
    // Only the first "=" separates key and value; the second stays in the value.
    EXPECT_EQ(driverDeviceList(*conf, "tokndriver"), "vid_072f&pid_100d=Rindo");
    // The file does not name this key, so the built-in list answers even though the file was
    // accepted.
    EXPECT_NE(driverDeviceList(*conf, "nfctokndriver").find("Nexafil NFC Rindo"),
              std::string::npos);

    // Where a line breaks does not change the MAC; CR LF ends keep the CR in the values.
    const std::vector<std::string> split = {"name_prefix=Ne", "xa"};
    EXPECT_EQ(opensslMac(split), opensslMac({"name_prefix=Nexa"}));
    // The MAC is made over the text without CR or LF, so the CR must stay out of the MAC although
    // it stays in the value.
    const auto crlf = ConfFile(joinLines({"name_prefix=Nexa"}, "\r\n") +
                               opensslMac({"name_prefix=Nexa"}) + "\r\n")
                          .load();
    EXPECT_STREQ(crlf->getValue("name_prefix"), "Nexa\r");
}

TEST(BridgeConfiguration, RefusedFilesLeaveTheDefaults) {
    const std::vector<std::string> lines = {"debug_level=2", "name_prefix=Nexa"};
    const std::string mac = opensslMac(lines);
    std::string lower = mac;
    for (char& c : lower)
        c = char(tolower(c));
    std::string changed = joinLines(lines, "\n") + mac;
    // Turns the "u" of debug_level into "t". The line is still a well-formed pair, so only the MAC
    // can give it away.
    changed[3] ^= 1;
    // 256 lines and the MAC line make 257. The MAC is right, so the refusal comes from the number
    // of lines alone.
    std::vector<std::string> many(256, "k=v");
    const std::string tooMany = joinLines(many, "\n") + opensslMac(many);
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"one changed byte", changed},  {"lower-case MAC", joinLines(lines, "\n") + lower},
        {"MAC line alone", mac + "\n"}, {"empty", ""},
        {"over 256 lines", tooMany},
    };
    for (const auto& c : cases) {
        const auto conf = ConfFile(c.content).load();
        // A refused file yields nothing at all, not even the pairs that could be read.
        EXPECT_EQ(conf->count(), 0) << c.what;
        EXPECT_EQ(conf->getValue("debug_level"), nullptr) << c.what;
        EXPECT_NE(driverDeviceList(*conf, "tokndriver").find("vid_072f&pid_100d=Nexafil Rindo"),
                  std::string::npos);
    }
    // A symbolic link to a valid file is not read.
    ConfFile real(joinLines(lines, "\n") + mac);
    // Two pairs and the MAC line. Read directly the file is accepted, so the 0 below is due to the
    // link.
    ASSERT_EQ(real.load()->count(), 3);
    peerkit::TempDir other;
    fs::create_symlink(real.dir().path() / "Tavrin.conf", other.path() / "Tavrin.conf");
    unsigned char key[24];
    bridgeConfigurationKey(key);
    EXPECT_EQ(Configuration((other.path() / "Tavrin").c_str(), key).count(), 0);
}

TEST(BridgeConfiguration, AtMostFiftyPairs) {
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i)
        lines.push_back("key" + std::to_string(i) + "=" + std::to_string(i));
    const auto conf = ConfFile(joinLines(lines, "\n") + opensslMac(lines)).load();
    // Unlike too many lines, too many pairs do not refuse the file: the first 50, key0 to key49,
    // are kept and the rest dropped.
    EXPECT_EQ(conf->count(), Configuration::kMaxPairs);
    EXPECT_STREQ(conf->getValue("key49"), "49");
    EXPECT_EQ(conf->getValue("key50"), nullptr);
}
