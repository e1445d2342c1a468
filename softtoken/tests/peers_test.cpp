// The token as real PKCS#11 hosts see it: pkcs11-tool (OpenSC) and PyKCS11, judged by openssl and
// softhsm2. These peers load the sanitizer build of the token's module with the sanitizer runtime
// preloaded (their own leaks are not ours to report); a build without sanitizers loads as it is.

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string module = NEXA_SOFTTOKEN_MODULE;

// Runs pkcs11-tool on the token's module with the given arguments appended. The caller's
// environment entries follow the sanitizer ones, so a test can add a setting such as PKCS11SLOT
// for a single run.
peerkit::ProgramResult pkcsTool(std::vector<std::string> arguments,
                                std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module});
    std::vector<std::string> env = peerkit::sanitizerEnvironment();
    env.insert(env.end(), environment.begin(), environment.end());
    return peerkit::run(arguments, {}, env, peerkit::StandardError::InOutput);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Peers, PkcsToolReadsInformationSlotsAndMechanisms) {
    auto info = pkcsTool({"-I"});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(contains(info.output, "Cryptoki version 2.0\n")) << info.output;
    EXPECT_TRUE(contains(info.output, "Manufacturer     Talmira S.p.A.\n")) << info.output;
    EXPECT_TRUE(contains(info.output, "Library          PKCS #11 DOZE11DuvareZo (ver 2.0)\n"))
        << info.output;

    auto slots = pkcsTool({"-L"});
    EXPECT_EQ(slots.status, 0);
    for (const char* line :
         {"Slot 0 (0x0): Crypto Software Module", "token label        : Not Persistent Token",
          "token manufacturer : Talmira S.p.A.", "token model        : Virtual Token",
          "token flags        : rng, token initialized", "serial num         : 0000000000000000"})
        EXPECT_TRUE(contains(slots.output, line)) << line << "\n" << slots.output;
    // Without PKCS11SLOT the listing must stop at slot 0; the last check of this test sets the
    // variable and expects slot 4.
    EXPECT_FALSE(contains(slots.output, "Slot 1")) << slots.output;

    auto mechanisms = pkcsTool({"-M"});
    EXPECT_EQ(mechanisms.status, 0);
    EXPECT_TRUE(contains(mechanisms.output, "Supported mechanisms:\n  MD5, digest\n"))
        << mechanisms.output;
    // Each mechanism stands on its own line indented by two spaces, so counting
    // newline-plus-indent counts mechanisms. The heading is not indented and adds nothing, but the
    // newline that ends it starts the first match. A mechanism added to or dropped from the token
    // changes the 40.
    size_t lines = 0;
    for (size_t at = mechanisms.output.find("\n  "); at != std::string::npos;
         at = mechanisms.output.find("\n  ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 40u) << mechanisms.output;
    EXPECT_TRUE(contains(mechanisms.output, "SHA512-RSA-PKCS, keySize={512,2048}, sign, verify"))
        << mechanisms.output;

    auto disks = pkcsTool({"-L"}, {"PKCS11SLOT=/nonexistent/disk"});
    EXPECT_TRUE(contains(disks.output, "Slot 4 (0x4): Crypto Software Module")) << disks.output;
}

// pkcs11-tool hashes files through C_DigestInit, C_DigestUpdate and C_DigestFinal.
TEST(Peers, PkcsToolHashesEqualOpenssl) {
    peerkit::TempDir dir;
    const struct {
        const char* mechanism;
        const char* openssl;
    } digests[] = {{"MD5", "md5"},       {"SHA-1", "sha1"},    {"RIPEMD160", "ripemd160"},
                   {"SHA256", "sha256"}, {"SHA384", "sha384"}, {"SHA512", "sha512"}};
    // Lengths around the padding edges. With 64-byte blocks, 55 bytes plus the 0x80 byte and an
    // 8-byte length just fill one block, while 56 need a second. With the 128-byte blocks of
    // SHA-384 and SHA-512 the length takes 16 bytes, which moves the edge to 111 and 112. Zero
    // covers the empty file, and 100000 covers many blocks.
    for (size_t length : {0, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 100000}) {
        std::string data(length, '\0');
        // The length shifts the pattern, so inputs of different lengths do not simply extend each
        // other: length 55 starts 55, 62, 69, and length 56 starts 56, 63, 70.
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<char>(i * 7 + length);
        std::string file = dir.file("in" + std::to_string(length));
        peerkit::writeFile(file, data);
        for (const auto& d : digests) {
            // Every round writes the same "out" file. The ASSERT on the status leaves the test
            // when the tool fails, before a digest left by an earlier round could be compared.
            auto ours = pkcsTool({"--hash", "-m", d.mechanism, "-i", file, "-o", dir.file("out")});
            ASSERT_EQ(ours.status, 0) << ours.output;
            std::string expected =
                peerkit::runOk({"openssl", "dgst", std::string("-") + d.openssl, "-binary", file});
            EXPECT_EQ(peerkit::readFile<std::string>(dir.path() / "out"), expected)
                << d.mechanism << " " << length;
        }
    }
}

// 256 MiB streamed through pkcs11-tool and through openssl, never stored.
TEST(Peers, PkcsToolHashesALargeStream) {
    // Encrypting endless zeros in counter mode under a fixed key and IV gives the same
    // pseudorandom bytes on each run, so both pipelines hash identical data. head ends the stream
    // at 256 * 1024 * 1024 bytes.
    const std::vector<std::vector<std::string>> stream = {
        {"openssl", "enc", "-aes-128-ctr", "-K", "000102030405060708090a0b0c0d0e0f", "-iv",
         "0f0e0d0c0b0a09080706050403020100", "-in", "/dev/zero"},
        {"head", "-c", "268435456"}};
    for (const char* mechanism : {"SHA256", "SHA-1"}) {
        std::string name = std::string(mechanism) == "SHA256" ? "sha256" : "sha1";
        auto hashing = stream, digesting = stream;
        // The sanitizer settings go through env as arguments of this one stage, so openssl and
        // head run without them.
        std::vector<std::string> tool = peerkit::sanitizerEnvironment();
        tool.insert(tool.begin(), "env");
        tool.insert(tool.end(), {"pkcs11-tool", "--module", module, "--hash", "-m", mechanism, "-i",
                                 "/dev/stdin"});
        hashing.push_back(tool);
        digesting.push_back({"openssl", "dgst", "-" + name, "-r"});
        std::string ours = peerkit::hex(peerkit::runPipeline(hashing).output);
        std::string theirs = peerkit::runPipeline(digesting).output;
        // The tool's raw digest was turned into hex above, while openssl -r prints hex followed by
        // the file name, so only the leading characters are compared. An empty result would match
        // an empty prefix, which is why the size is checked next: 32 bytes give 64 digits for
        // SHA-256, and 20 give 40 for SHA-1.
        EXPECT_EQ(ours, theirs.substr(0, ours.size())) << mechanism;
        EXPECT_EQ(ours.size(), name == "sha256" ? 64u : 40u);
    }
}

// The parameter is the name of a check group that pykcs11_token.py receives as its second
// argument, after the module path.
class PyKcs11 : public ::testing::TestWithParam<const char*> {};

TEST_P(PyKcs11, GroupPasses) {
    std::string group = GetParam();
    std::vector<std::string> arguments = {
        "/usr/bin/python3", NEXA_SOURCE_DIR "/softtoken/tests/pykcs11_token.py", module, group};
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    // Only this group gets a third argument, the SoftHSM library, as a second PKCS#11 module.
    if (group == "signing")
        arguments.push_back("/usr/lib/softhsm/libsofthsm2.so");
    if (group == "disk_slots")
        environment.push_back("PKCS11SLOT=/nonexistent/disk");
    // Both the exit status and the closing phrase are required, so a script that ends early with
    // status 0 still fails.
    auto run = peerkit::run(arguments, {}, environment);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "all checks passed")) << run.output;
}

// Each name becomes a test of its own with a separate Python process, so one failing group does
// not stop the others. A new group must be listed here to run, and any extra argument or variable
// it needs belongs in GroupPasses.
INSTANTIATE_TEST_SUITE_P(Groups, PyKcs11,
                         ::testing::Values("sessions", "disk_slots", "objects", "digests",
                                           "ciphers", "signing", "verification", "disk_file",
                                           "disk_pins", "disk_objects", "disk_pair",
                                           "disk_keypair"));

}  // namespace
