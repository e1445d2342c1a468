// The token as real PKCS#11 hosts see it: pkcs11-tool (OpenSC) and PyKCS11, judged by openssl and
// softhsm2. These peers load the sanitizer build of the token's module with the sanitizer runtime
// preloaded (their own leaks are not ours to report); a build without sanitizers loads as it is.

#include "peer.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string module = NEXA_SOFTTOKEN_MODULE;

// The C++ runtime is preloaded too, so that the sanitizer finds it for the exceptions that
// PyKCS11 throws inside.
std::vector<std::string> peerEnvironment() {
    const std::string runtime = NEXA_ASAN_RUNTIME;
    if (runtime.empty())
        return {};
    const char* options = getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + runtime + " " NEXA_CXX_RUNTIME,
            std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
}

peerkit::ProgramResult pkcsTool(std::vector<std::string> arguments,
                                std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(),
                     {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "pkcs11-tool", "--module", module});
    std::vector<std::string> env = peerEnvironment();
    env.insert(env.end(), environment.begin(), environment.end());
    return peerkit::Run(arguments, {}, env);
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
    EXPECT_FALSE(contains(slots.output, "Slot 1")) << slots.output;

    auto mechanisms = pkcsTool({"-M"});
    EXPECT_EQ(mechanisms.status, 0);
    EXPECT_TRUE(contains(mechanisms.output, "Supported mechanisms:\n  MD5, digest\n"))
        << mechanisms.output;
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
    nexa::test::TempDir dir;
    const struct {
        const char* mechanism;
        const char* openssl;
    } digests[] = {{"MD5", "md5"},       {"SHA-1", "sha1"},    {"RIPEMD160", "ripemd160"},
                   {"SHA256", "sha256"}, {"SHA384", "sha384"}, {"SHA512", "sha512"}};
    for (size_t length : {0, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 100000}) {
        std::string data(length, '\0');
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<char>(i * 7 + length);
        std::string file = dir.file("in" + std::to_string(length));
        nexa::test::writeFile(file, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
        for (const auto& d : digests) {
            auto ours = pkcsTool({"--hash", "-m", d.mechanism, "-i", file, "-o", dir.file("out")});
            ASSERT_EQ(ours.status, 0) << ours.output;
            std::string expected =
                nexa::test::run(std::string("openssl dgst -") + d.openssl + " -binary " + file);
            EXPECT_EQ(peerkit::ReadFile(dir.path() / "out"), expected)
                << d.mechanism << " " << length;
        }
    }
}

// 256 MiB streamed through pkcs11-tool and through openssl, never stored.
TEST(Peers, PkcsToolHashesALargeStream) {
    std::string preload;
    for (const std::string& e : peerEnvironment())
        preload += "'" + e + "' ";
    const std::string stream =
        "openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv "
        "0f0e0d0c0b0a09080706050403020100 -in /dev/zero 2>/dev/null | head -c 268435456";
    for (const char* mechanism : {"SHA256", "SHA-1"}) {
        std::string name = std::string(mechanism) == "SHA256" ? "sha256" : "sha1";
        std::string ours = nexa::test::run(
            stream + " | env " + preload + "pkcs11-tool --module " + module + " --hash -m " +
            mechanism + " -i /dev/stdin 2>/dev/null | od -An -tx1 | tr -d ' \\n'");
        std::string theirs = nexa::test::run(stream + " | openssl dgst -" + name + " -r");
        EXPECT_EQ(ours, theirs.substr(0, ours.size())) << mechanism;
        EXPECT_EQ(ours.size(), name == "sha256" ? 64u : 40u);
    }
}

class PyKcs11 : public ::testing::TestWithParam<const char*> {};

TEST_P(PyKcs11, GroupPasses) {
    std::string group = GetParam();
    std::vector<std::string> arguments = {
        "/usr/bin/python3", NEXA_SOURCE_DIR "/softtoken/tests/pykcs11_token.py", module, group};
    std::vector<std::string> environment = peerEnvironment();
    if (group == "signing")
        arguments.push_back("/usr/lib/softhsm/libsofthsm2.so");
    if (group == "disk_slots")
        environment.push_back("PKCS11SLOT=/nonexistent/disk");
    auto run = peerkit::Run(arguments, {}, environment);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "all checks passed")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Groups, PyKcs11,
                         ::testing::Values("sessions", "disk_slots", "objects", "digests",
                                           "ciphers", "signing", "verification", "disk_file",
                                           "disk_pins", "disk_objects", "disk_pair"));

}  // namespace
