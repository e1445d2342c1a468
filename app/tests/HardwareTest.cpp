// The token model and module chosen at start-up over USB devices made up by umockdev, the PC/SC
// service offer against a private pcscd, and the PC/SC utilities against that pcscd, its virtual
// readers and the card emulator.
#include "AppTestSupport.h"
#include "PcscUtilities.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// Runs SefiraX as a child process on made-up USB devices and reads the key=value lines it prints;
// the Pcsc tests instead call the pcsc functions in the test process. A list of id pairs becomes a
// umockdev description, startWith() launches the program on it, and values() picks the lines to
// compare. Which PC/SC service is reached depends on the socket named in the environment: a path
// where nothing listens stands for a stopped service, the lab's for a running one.
struct Device {
    const char* vendor;
    const char* product;
};

// A umockdev description of USB devices, one per pair of ids.
std::string describe(const std::vector<Device>& devices) {
    std::string text;
    // Numbering starts at 2 and gives each device its own path and node: two devices become 1-2
    // with 001/002 and 1-3 with 001/003. The fixed "00" keeps the node at three digits up to 9,
    // that is for eight devices. The blank line closes each record.
    int n = 2;
    for (const Device& d : devices) {
        text += "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n) + "\n";
        text += "N: bus/usb/001/00" + std::to_string(n) + "\n";
        text += "E: DEVNAME=/dev/bus/usb/001/00" + std::to_string(n) + "\n";
        text += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
        text += std::string("A: idVendor=") + d.vendor + "\nA: idProduct=" + d.product + "\n\n";
        ++n;
    }
    return text;
}

// SefiraX's start-up under umockdev with the devices, with the given PC/SC socket; the hook's
// arguments after --print-verdict (a signed file by default).
peerkit::ProgramResult startWith(const TestPki& pki, const std::vector<Device>& devices,
                                 const std::string& pcscEnvironment,
                                 std::vector<std::string> arguments = {}) {
    // The same path is written again at each call, so a test can start the program several times
    // with one TestPki.
    const std::string file = pki.f("devices.umockdev");
    peerkit::writeFile(file, describe(devices));
    std::vector<std::string> argv = {"umockdev-run"};
    // With no devices the option is left out and the program runs in an empty testbed, so the
    // machine's real USB devices don't affect the result.
    if (!devices.empty())
        argv.insert(argv.end(), {"-d", file});
    if (arguments.empty())
        arguments = {pki.f("seed.txt.p7m")};
    // What follows "--" belongs to SefiraX and is not read as umockdev-run's own options.
    argv.insert(argv.end(), {"--", NEXA_SEFIRAX, "--print-verdict"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = pki.environment();
    // umockdev's preload comes before the sanitizer's runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env.push_back(pcscEnvironment);
    return peerkit::run(argv, {}, env);
}

TEST(Hardware, TheModelNeedsBothIdsOnOneDeviceInTableOrder) {
    TestPki pki;
    const std::string noService = "PCSCLITE_CSOCK_NAME=" + pki.f("no-pcscd.comm");
    struct Case {
        std::vector<Device> devices;
        const char* name;
        const char* module;
        bool asked;
    };
    // In the third case Rindo's device comes first, yet Pellova is chosen: the program's table
    // decides, not the order of the devices. The fourth crosses the ids of those two, so each id
    // is known but no single device has a matching pair. The question about the service is
    // expected for Pellova and Tarvex, not for Rindo or an unknown device.
    const Case cases[] = {
        {{}, "Sconosciuto", "/libnexapki.so", false},
        {{{"072f", "100d"}}, "Rindo", "/libnexahipki.so", false},
        {{{"072f", "100d"}, {"0bda", "0169"}}, "Pellova", "/libnexapki.so", true},
        {{{"0bda", "100d"}, {"072f", "0169"}}, "Sconosciuto", "/libnexapki.so", false},
        {{{"073d", "0c01"}}, "Tarvex", "/libnexapki.so", true},
    };
    for (const Case& c : cases) {
        const auto run = startWith(pki, c.devices, noService);
        ASSERT_EQ(run.status, 0) << c.name << run.error;
        EXPECT_EQ(values(run.output, "deviceName"), std::vector<std::string>{c.name});
        const auto library = values(run.output, "libraryPath");
        ASSERT_EQ(library.size(), 1u);
        // Only the end of the path is compared, since the folder depends on where the build lies.
        EXPECT_TRUE(library[0].ends_with(c.module)) << c.name << " " << library[0];
        const std::vector<std::string> asked = {std::string("SefiraXLite|Rilevato device ") +
                                                c.name +
                                                ", il daemon pcscd non è attivo, attivare?"};
        EXPECT_EQ(values(run.output, "alert"), c.asked ? asked : std::vector<std::string>{})
            << c.name;
    }
}

// The placement window paints page 1 first; the reader is looked for, and the PC/SC question
// asked, after that paint.
TEST(Hardware, ThePlacementWindowPaintsBeforeTheReaderIsLookedFor) {
    TestPki pki;
    const std::string noService = "PCSCLITE_CSOCK_NAME=" + pki.f("no-pcscd.comm");
    const std::string pdf = pki.f("a4.pdf");
    writeA4Pdf(pdf);
    const auto run =
        startWith(pki, {{"072f", "100d"}, {"0bda", "0169"}}, noService, {"--placement", pdf});
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    // The order of the printed keys is the proof: "placement" must come before "alert" and
    // "deviceName". Lines without '=' are skipped, and a key printed twice would make the
    // comparison fail.
    std::vector<std::string> keys;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find('=') != std::string::npos)
            keys.push_back(line.substr(0, line.find('=')));
    EXPECT_EQ(keys, (std::vector<std::string>{"placement", "alert", "deviceName", "libraryPath"}))
        << run.output;
    const auto placement = values(run.output, "placement");
    ASSERT_EQ(placement.size(), 1u);
    // A size of 0x0 is what the hook prints when no page was painted, as the absent file below
    // shows.
    EXPECT_NE(placement[0], "0x0");
    EXPECT_EQ(values(run.output, "deviceName"), std::vector<std::string>{"Pellova"});
    // Without a page the hook says so.
    const auto missing = startWith(pki, {}, noService, {"--placement", pki.f("absent.pdf")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(values(missing.output, "placement"), std::vector<std::string>{"0x0"});
}

TEST(Hardware, ARunningPcscServiceIsNotOffered) {
    TestPki pki;
    // No reader is needed: a service that answers is enough to drop the question. The same device
    // does raise it in the table above, when the socket is missing.
    pcsclab::PcscLab lab(pcsclab::PcscLab::Readers::None);
    const auto run = startWith(pki, {{"0bda", "0169"}}, pcsclab::PcscLab::clientEnvironment());
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(values(run.output, "deviceName"), std::vector<std::string>{"Pellova"});
    EXPECT_TRUE(values(run.output, "alert").empty()) << run.output;
    EXPECT_NE(run.error.find("PCSCD gira"), std::string::npos);
}

TEST(Hardware, TheModuleSettingOverridesTheChoice) {
    TestPki pki;
    const auto run =
        peerkit::run({NEXA_SEFIRAX, "--print-verdict", pki.f("seed.txt.p7m")}, {}, [&] {
            auto env = pki.environment();
            env.push_back("NEXA_PKCS11_MODULE=/opt/altro/modulo.so");
            return env;
        }());
    // Here the whole path is compared, because the setting must come through exactly as given.
    EXPECT_EQ(values(run.output, "libraryPath"), std::vector<std::string>{"/opt/altro/modulo.so"});
}

TEST(Pcsc, ReadersCardsAndAtrsAsPcscReportsThem) {
    pcsclab::PcscLab lab;
    std::string names;
    size_t length = 0;
    ASSERT_EQ(pcsc::mszReaders(&names, &length), 0);
    // The length covers the joined text, including the '|' between the two names.
    EXPECT_EQ(length, names.size());
    EXPECT_EQ(names, std::string(pcsclab::kReader) + "|" + pcsclab::kSecondReader);
    // opensc-tool lists the same readers in the same order.
    std::istringstream listed(
        peerkit::runOk({"opensc-tool", "-l"}, {}, {pcsclab::PcscLab::clientEnvironment()}));
    std::vector<std::string> rows;
    // Keeps only the lines that begin with a digit, the readers' numbers, so the headings of the
    // listing are dropped.
    for (std::string line; std::getline(listed, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            rows.push_back(line);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].ends_with(pcsclab::kReader)) << rows[0];
    EXPECT_TRUE(rows[1].ends_with(pcsclab::kSecondReader)) << rows[1];

    // The reader exists but has no card yet, so connecting fails, and disconnecting without a
    // connection fails too. Both must be tried before the emulator below inserts its card.
    EXPECT_EQ(pcsc::connectCard(pcsclab::kReader), -1);
    EXPECT_EQ(pcsc::disconnect(), -1);
    pcsclab::CardEmulator card(lab);
    EXPECT_EQ(pcsc::connectCard(pcsclab::kReader), 0);
    // pcsc::atr() gives lower-case digits while the lab's constant has upper-case ones, so the
    // expected text is lowered first.
    std::string atr = pcsclab::kT1Atr;
    for (char& c : atr)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(pcsc::atr(), atr);
    // With true, the second reader is left out because it holds no card.
    EXPECT_EQ(pcsc::readerList(true), std::vector<std::string>{pcsclab::kReader});
    ASSERT_EQ(pcsc::connect(pcsclab::kReader), 0);
    EXPECT_EQ(pcsc::disconnect(), 0);
    pcsc::release();
}

TEST(Pcsc, WithoutTheServiceTheFailureIsKept) {
    peerkit::TempDir dir;
    setenv("PCSCLITE_CSOCK_NAME", dir.file("none.comm").c_str(), 1);
    std::string names;
    size_t length = 0;
    // The call returns 1 and the PC/SC code is fetched separately through lastError(). It is read
    // before connectCard(), whose -1 is the same as for an empty reader and doesn't tell the
    // cause.
    EXPECT_EQ(pcsc::mszReaders(&names, &length), 1);
    EXPECT_EQ(pcsc::lastError(), LONG(0x8010001D));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(pcsc::connectCard(pcsclab::kReader), -1);
}

}  // namespace
