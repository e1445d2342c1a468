// libnexahipki as pkcs11-tool sees it: two emulated token readers reached through the drop-in
// hidapi, the first holding testing/pcsc's CNS card model, the second empty.
#include "hidreader/winscard/tests/model_reader.h"
#include "pkcs11/module/tests/module_copy.h"
#include "testing/hid/hid_lab.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the built module inside real client programs, pkcs11-tool and Python with PyKCS11, and
// judges it by their output and by what openssl makes of the results. TwoReaders supplies the
// emulated hardware and an environment that leads the client's hidapi calls to it; ModuleCopy
// supplies the module to load. A test builds both, runs the client through tool() or python(),
// then searches the merged output or compares files in the fixture's temporary directory. Each
// client run is a new process, so logins and sessions do not carry over from one to the next,
// while the card model's state lasts as long as the fixture.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const char* kUserPin = "12345678";
const char* kCnsId = "434e5330";  // "CNS0"
const char* kDsId = "445330";     // "DS0"
// The card model's DS PIN is its user PIN: pkcs11-tool gives the one PIN it has for both logins.
const std::vector<std::string> kDsPinIsUserPin = {"--pin2", kUserPin};

// The first reader's chip with the card model on it, and an empty second reader.
class TwoReaders {
public:
    // The program environment is built last because it needs the entries of both chips. Their
    // order in NEXA_HID_DEVICES matters to the tests, which expect the card's reader as slot 0 and
    // the empty one as slot 1.
    explicit TwoReaders(const std::vector<std::string>& modelArguments = {})
        : model_("/dev/hidraw-emu0", dir_, NEXA_SM_KEY, modelArguments) {
        hidlab::ChipOptions second;
        second.path = "/dev/hidraw-emu1";
        empty_ = std::make_unique<hidlab::HidChip>(second);
        // Takes the card out of the second chip, leaving a reader without a token.
        empty_->pull();
        environment_ = peerkit::sanitizerEnvironment();
        environment_.push_back("LD_LIBRARY_PATH=" + hidlab::HidChip::dropinDirectory());
        environment_.push_back("NEXA_HID_DEVICES=" + model_.entry() + ";" + empty_->entry());
        environment_.push_back("TMPDIR=" + dir_.path().string());
    }
    // Puts the program name and the --module option in front, so callers pass only the action.
    // Standard error is merged into the output, which lets tests look for error names such as
    // CKR_PIN_INCORRECT there.
    peerkit::ProgramResult tool(const ModuleCopy& module, std::vector<std::string> arguments,
                                std::vector<std::string> extra = {}) const {
        arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module.path().string()});
        std::vector<std::string> environment = environment_;
        for (std::string& setting : extra) {
            // A preload is added to the sanitizer runtime's.
            auto same = std::find_if(environment.begin(), environment.end(), [&](auto& e) {
                return e.rfind("LD_PRELOAD=", 0) == 0 && setting.rfind("LD_PRELOAD=", 0) == 0;
            });
            if (same != environment.end())
                *same += " " + setting.substr(11);
            else
                environment.push_back(setting);
        }
        return peerkit::run(arguments, {}, environment, peerkit::StandardError::InOutput);
    }
    // The script finds the module's path in sys.argv[1], because with -c the first argument after
    // the script takes that place.
    peerkit::ProgramResult python(const std::string& script, const ModuleCopy& module) const {
        return peerkit::run({"/usr/bin/python3", "-c", script, module.path().string()}, {},
                            environment_, peerkit::StandardError::InOutput);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    winscardtest::ModelReader& model() { return model_; }

    // The public key of the card's certificate "cns0" or "ds0", as a PEM file.
    std::string publicKey(const std::string& name) const {
        const std::string pem = file(name + ".pem");
        // The key is extracted on the first request and the PEM file reused afterwards, so
        // checking many signatures runs openssl x509 once per certificate.
        if (!std::filesystem::exists(pem))
            peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in", model_.dump(name + ".der"),
                            "-pubkey", "-noout", "-out", pem});
        return pem;
    }
    // Whether openssl finds signature a SHA-256 RSA signature of data by the certificate's key.
    bool verifies(const std::string& name, const std::string& data,
                  const std::string& signature) const {
        // openssl exits with 0 only when the signature matches; a mismatch and an unreadable file
        // both come back as false.
        return peerkit::run({"openssl", "dgst", "-sha256", "-verify", publicKey(name), "-signature",
                             signature, data})
                   .status == 0;
    }

private:
    // Declared before model_, which is constructed with it; the directory is also removed only
    // after the readers have gone.
    peerkit::TempDir dir_;
    winscardtest::ModelReader model_;
    std::unique_ptr<hidlab::HidChip> empty_;
    std::vector<std::string> environment_;
};

// The HID variant links hidapi, never pcsc-lite, and offers the module's names with pcsc-lite's.
TEST(HidModule, LinksHidapiAndOffersPcscNames) {
    const auto needed = peerkit::runOk({"readelf", "-d", NEXA_MODULE});
    EXPECT_TRUE(Contains(needed, "[libhidapi-hidraw.so.0]")) << needed;
    EXPECT_FALSE(Contains(needed, "pcsclite")) << needed;
    const auto names = peerkit::runOk({"nm", "-D", "--defined-only", NEXA_MODULE});
    // The space before and the newline after pin down whole names: " SCardListReaders\n" cannot be
    // satisfied by SCardListReadersA alone.
    for (const char* name :
         {" C_GetFunctionList\n", " SCardEstablishContext\n", " SCardListReaders\n",
          " SCardListReadersA\n", " SCardListReadersW\n", " SCardConnectW\n",
          " SCardGetStatusChangeA\n", " SCardTransmit\n", " SCardControl\n", " SCardLocateCardsW\n",
          " g_rgSCardT0Pci\n", " g_rgSCardT1Pci\n", " g_rgSCardRawPci\n"})
        EXPECT_TRUE(Contains(names, name)) << name;
    // These have no newline, so they match as prefixes, and a single exported name that starts
    // with one fails the test.
    for (const char* hidden : {" lua_", " luaopen_", " ACR100D_", " AC_"})
        EXPECT_FALSE(Contains(names, hidden)) << hidden;
}

// The HID variant's states open an empty "window" library beside the module's others.
TEST(HidModule, WindowLibraryIsOpenAndEmpty) {
    // The script runs while the module initialises and leaves its findings in a file. next(window)
    // gives nil for an empty table, and tostring is needed because write does not accept nil.
    ModuleCopy module(ModuleOptions().withScript(
        "local f = assert(io.open(os.getenv('P11_TEST_RECORD') .. '.out', 'w')) "
        "f:write(type(window), ',', tostring(next(window)), ',', type(pcsc)) f:close()"));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK) << module.trace();
    EXPECT_EQ(peerkit::readFile<std::string>(module.folder() / "record.txt.out"),
              "table,nil,table");
    module.f->C_Finalize(nullptr);
}

TEST(HidModule, ListsReadersTokenAndObjects) {
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto listing = readers.tool(module, {"-L"});
    for (const char* line :
         {"Slot 0 (0x0): Nexafil Rindo 0", "Slot 1 (0x1): Nexafil Rindo 1",
          "  token label        : CNS", "  serial num         : 1234567890123456"})
        EXPECT_TRUE(Contains(listing.output, line)) << line << "\n" << listing.output;
    // A token state line right under the second reader's name would mean that a token was reported
    // in the empty slot.
    EXPECT_FALSE(Contains(listing.output, "Nexafil Rindo 1\n  token state")) << listing.output;
    EXPECT_FALSE(Contains(listing.output, "Virtual PCD")) << listing.output;

    const auto read =
        readers.tool(module, {"--read-object", "--type", "cert", "--id", "434e5330",
                              "--output-file", readers.model().dump("read-cns0.der")});
    ASSERT_EQ(read.status, 0) << read.output;
    // The certificate read through the module must equal the card model's own DER file byte for
    // byte.
    EXPECT_EQ(peerkit::readFile<std::string>(readers.model().dump("read-cns0.der")),
              peerkit::readFile<std::string>(readers.model().dump("cns0.der")));

    // Every command went out in whole 64-byte reports.
    const std::vector<std::string> sent = readers.model().messages();
    // Without this an empty record would let the loop below pass with nothing checked.
    ASSERT_FALSE(sent.empty());
    for (const std::string& m : sent)
        EXPECT_EQ(m.size() % 128, 0u) << m;
}

TEST(HidModule, PinLogin) {
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    // The wrong PIN goes first, so the second run also shows that one failed attempt leaves the
    // card usable with the right PIN.
    const auto wrong = readers.tool(module, {"--login", "--pin", "11111111", "-O"});
    EXPECT_TRUE(Contains(wrong.output, "CKR_PIN_INCORRECT")) << wrong.output;
    const auto right = readers.tool(module, {"--login", "--pin", "12345678", "-O"});
    EXPECT_EQ(right.status, 0) << right.output;
    EXPECT_TRUE(Contains(right.output, "label:      CNS User Private Key")) << right.output;
}

// PyKCS11 sees the token go with its device (a slot event, the logged-in session gone) and come
// back as a fresh token, without a C_Finalize in between.
TEST(HidModule, UnpluggedAndPluggedAgain) {
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf("waitslotevent=true\n"));
    // The script and the driver thread take turns through files: the script creates "go" or "back"
    // to ask for a change, and the thread answers with the same name plus ".done" once it has
    // passed the change to the model.
    const std::string go = readers.file("go"), back = readers.file("back");
    // The steps are a baseline with the token present and no event pending, a login, the removal
    // with its effects on slot list, token, events and session, and then the return. After each
    // ".done" the script sleeps 1.5 seconds to give the module time to notice. Each expected error
    // is printed from an except branch, so a call that wrongly succeeds prints nothing and the
    // check for its line fails. Flushing after each print keeps the lines if the script dies
    // later.
    const std::string script =
        "import os, sys, time, PyKCS11\n"
        "lib = PyKCS11.PyKCS11Lib()\n"
        "lib.load(sys.argv[1])\n"
        "def wait_for(name):\n"
        "    while not os.path.exists(name): time.sleep(0.05)\n"
        "def present():\n"
        "    return lib.getSlotList(tokenPresent=True)\n"
        "print('first', present(), lib.getTokenInfo(0).serialNumber.strip(), flush=True)\n"
        "def event():\n"
        "    try:\n"
        "        return lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)\n"
        "    except PyKCS11.PyKCS11Error as e:\n"
        "        return str(e)\n"
        "print('quiet', event(), flush=True)\n"
        "s = lib.openSession(0)\n"
        "s.login('12345678')\n"
        "open('" +
        go +
        "', 'w').close()\n"
        "wait_for('" +
        go +
        ".done')\n"
        "time.sleep(1.5)\n"
        "print('gone', present(), flush=True)\n"
        "try:\n"
        "    lib.getTokenInfo(0)\n"
        "except PyKCS11.PyKCS11Error as e:\n"
        "    print('info', e, flush=True)\n"
        "print('event', event(), event(), flush=True)\n"
        "try:\n"
        "    s.getSessionInfo()\n"
        "except PyKCS11.PyKCS11Error as e:\n"
        "    print('session', e, flush=True)\n"
        "open('" +
        back +
        "', 'w').close()\n"
        "wait_for('" +
        back +
        ".done')\n"
        "time.sleep(1.5)\n"
        "print('back', present(), lib.getTokenInfo(0).serialNumber.strip(), flush=True)\n"
        "print('fresh', lib.openSession(0).getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION,"
        " flush=True)\n";
    // It has to run beside the script, since readers.python returns only when the script has
    // ended.
    std::thread driver([&] {
        for (const std::string& step : {go, back}) {
            // The wait is bounded at 600 * 50 ms, or 30 seconds a step, so a script that dies
            // early delays the join but cannot hang it. The step is then carried out even if the
            // request file never appeared.
            for (int i = 0; i < 600 && !std::filesystem::exists(step); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            readers.model().control(step == go ? "gone" : "back");
            peerkit::writeFile(step + ".done", std::string());
        }
    });
    const auto run = readers.python(script, module);
    // Joined before the first check, while readers, go and back, which the thread uses by
    // reference, are still alive.
    driver.join();
    EXPECT_TRUE(Contains(run.output, "first [0] 1234567890123456")) << run.output;
    EXPECT_TRUE(Contains(run.output, "gone []")) << run.output;
    // Either code is accepted, as the slot may be described as empty or as having lost its device.
    EXPECT_TRUE(Contains(run.output, "info CKR_TOKEN_NOT_PRESENT") ||
                Contains(run.output, "info CKR_DEVICE_REMOVED"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "back [0] 1234567890123456")) << run.output;
    EXPECT_TRUE(Contains(run.output, "quiet CKR_NO_EVENT")) << run.output;
    // The removal must give exactly one event, for slot 0; the second call finds nothing left.
    EXPECT_TRUE(Contains(run.output, "event 0 CKR_NO_EVENT")) << run.output;
    EXPECT_TRUE(Contains(run.output, "session CKR_DEVICE_REMOVED") ||
                Contains(run.output, "session CKR_SESSION_HANDLE_INVALID"))
        << run.output;
    // The new session must be in the public state: the login made before the removal must not
    // carry over to the returned token.
    EXPECT_TRUE(Contains(run.output, "fresh True")) << run.output;
}

// pcsc-lite loaded first and pcscd serving a virtual reader with a card: the module still
// answers with its own readers only.
TEST(HidModule, OwnLayerEvenWithPcscLiteLoaded) {
    pcsclab::PcscLab lab;
    // Needs the lab's daemon, so it is declared after lab and destroyed before it.
    pcsclab::CardEmulator card(lab, {});
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    // tool() merges this preload with the sanitizer's where there is one, and the lab's client
    // setting is simply added to the environment.
    const auto listing = readers.tool(
        module, {"-L"}, {"LD_PRELOAD=libpcsclite.so.1", pcsclab::PcscLab::clientEnvironment()});
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_TRUE(Contains(listing.output, "Slot 0 (0x0): Nexafil Rindo 0")) << listing.output;
    EXPECT_TRUE(Contains(listing.output, "  token label        : CNS")) << listing.output;
    EXPECT_FALSE(Contains(listing.output, "Virtual PCD")) << listing.output;
}

// Two processes on one token: each sees every input report (as with hidraw), and the slot's lock
// file keeps their commands and answers apart: 20 signatures with the DS key each, all verified.
TEST(HidModule, TwoProcessesOnOneToken) {
    TwoReaders readers(kDsPinIsUserPin);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string data = readers.file("data.txt");
    peerkit::writeFile(data, std::string("Atto firmato due volte\n"));
    // Sized before the threads start, so they write to separate elements and need no lock: one
    // fills 0 to 19, the other 20 to 39.
    std::vector<peerkit::ProgramResult> results(40);
    auto worker = [&](size_t first) {
        // Each round is a process of its own with its own login, so whole card sessions from the
        // two threads compete for the reader, not just single commands. The index in the file name
        // keeps the signatures apart.
        for (size_t i = first; i < first + 20; ++i)
            results[i] = readers.tool(
                module, {"--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS", "--id",
                         kDsId, "-i", data, "-o", readers.file("sig" + std::to_string(i))});
    };
    std::thread a(worker, 0), b(worker, 20);
    a.join();
    b.join();
    // Checking waits until both threads are done, so the public key file is created by one thread
    // alone. A mixed-up answer would show as a failed run or as a signature that does not verify.
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].output;
        EXPECT_TRUE(readers.verifies("ds0", data, readers.file("sig" + std::to_string(i)))) << i;
    }
}

// pkcs11-tool signs with the CNS and the DS key; openssl verifies each signature against the
// card's certificate, and refuses it for other data. Every command went out in 64-byte reports.
TEST(HidModule, SignaturesVerifyWithTheCardsCertificates) {
    // The DS key needs a second login, which works with the one PIN given to pkcs11-tool only
    // because the model is started with that PIN for both.
    TwoReaders readers(kDsPinIsUserPin);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string data = readers.file("data.txt"), other = readers.file("other.txt");
    peerkit::writeFile(data, std::string("Documento firmato con il lettore HID\n"));
    peerkit::writeFile(other, std::string("Documento diverso\n"));
    // Pairs the hex object id that pkcs11-tool takes with the name of the certificate file used
    // for the check.
    const struct { const char *id, *certificate; } keys[] = {{kCnsId, "cns0"}, {kDsId, "ds0"}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.certificate);
        const std::string signature = readers.file(std::string(key.certificate) + ".sig");
        const auto run =
            readers.tool(module, {"--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS",
                                  "--id", key.id, "-i", data, "-o", signature});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(readers.verifies(key.certificate, data, signature));
        // The refusal shows that the check above can fail, so its success depends on the data
        // signed.
        EXPECT_FALSE(readers.verifies(key.certificate, other, signature));
    }
    for (const std::string& m : readers.model().messages())
        EXPECT_EQ(m.size() % 128, 0u) << m;
}

// pkcs11-tool deciphers with the CNS key what openssl enciphered with the card's certificate.
TEST(HidModule, DecryptsWhatOpensslEnciphered) {
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string text = "Chiave di sessione 0123456789";
    const std::string plain = readers.file("plain.txt"), sealed = readers.file("sealed.bin"),
                      opened = readers.file("opened.bin");
    peerkit::writeFile(plain, text);
    // pkeyutl pads with PKCS #1 v1.5 unless told otherwise, which is what the RSA-PKCS mechanism
    // removes below; another padding on either side would break the round trip.
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", readers.publicKey("cns0"),
                    "-in", plain, "-out", sealed});
    const auto run = readers.tool(module, {"--login", "--pin", kUserPin, "--decrypt", "-m",
                                           "RSA-PKCS", "--id", kCnsId, "-i", sealed, "-o", opened});
    ASSERT_EQ(run.status, 0) << run.output;
    // The exact comparison also catches padding left in the output or bytes lost at its end.
    EXPECT_EQ(peerkit::readFile<std::string>(opened), text);
}

// PyKCS11 signs and deciphers with the CNS key in one session; openssl checks both.
TEST(HidModule, PyKcs11SignsAndDeciphers) {
    TwoReaders readers;
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string data = readers.file("data.txt"), signature = readers.file("py.sig"),
                      sealed = readers.file("sealed.bin");
    peerkit::writeFile(data, std::string("Firmato da PyKCS11\n"));
    peerkit::writeFile(readers.file("plain.txt"), std::string("segreto di sessione"));
    // The sealed file has to exist before the script starts, because the script opens it right
    // after signing.
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", readers.publicKey("cns0"),
                    "-in", readers.file("plain.txt"), "-out", sealed});
    // The key is looked up once by class and by the id bytes CNS0, the same id that kCnsId spells
    // in hex. If no key matches, indexing the empty list raises an error and the exit status is no
    // longer 0. Signing and deciphering then share that handle and one login, which shows that the
    // first operation leaves the session ready for the second.
    const std::string script =
        "import sys, PyKCS11\n"
        "lib = PyKCS11.PyKCS11Lib()\n"
        "lib.load(sys.argv[1])\n"
        "s = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
        "s.login('" +
        std::string(kUserPin) +
        "')\n"
        "key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),\n"
        "                     (PyKCS11.CKA_ID, b'CNS0')])[0]\n"
        "sig = s.sign(key, open('" +
        data +
        "', 'rb').read(), PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))\n"
        "open('" +
        signature +
        "', 'wb').write(bytes(sig))\n"
        "plain = s.decrypt(key, open('" +
        sealed +
        "', 'rb').read(), PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))\n"
        "print('plain', bytes(plain).decode(), flush=True)\n"
        "s.logout()\n";
    const auto run = readers.python(script, module);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "plain segreto di sessione")) << run.output;
    // The signature is checked outside PyKCS11, from the file the script wrote, so the module does
    // not vouch for its own result.
    EXPECT_TRUE(readers.verifies("cns0", data, signature));
}

}  // namespace
