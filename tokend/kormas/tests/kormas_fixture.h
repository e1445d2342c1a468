// KORMAS on a national services card model in the tests' private pcscd, driven by tokendctl.
#pragma once

#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"
#include "tokend/kit/Client.h"
#include "tokend/kit/SocketFolder.h"
#include "tokend/kit/tests/pin_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace kormastest {

using namespace peerkit;
namespace fs = std::filesystem;

inline const std::string kormas = NEXA_BINARY_DIR "/tokend/kormas/KORMAS";
inline const std::string tokendctl = NEXA_BINARY_DIR "/tokend/kit/tokendctl";
inline const std::string cardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";

// Tests the condition first and then sleeps 100 ms per round, so the default of 100 rounds gives
// up after about ten seconds. With tenths = 3 it looks at roughly 0, 100 and 200 ms and returns
// false at 300.
inline bool eventually(const std::function<bool()>& condition, int tenths = 100) {
    for (int i = 0; i < tenths; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class Kormas : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables are set before a program is started, because child processes inherit the
        // environment as it is at their start.
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        setenv("NEXA_TOKEND_RESOURCES", resources.path().c_str(), 1);
        fs::create_directory(resources / "KORMAS");
        // insert passes this folder as the daemon directory, so KORMAS is the one daemon there to
        // be found.
        fs::create_symlink(kormas, daemons / "KORMAS");
        fs::create_directory(runtime / "dump");
    }
    void TearDown() override {
        ctl({"stop"});
        // Waits for the socket to vanish, since the temporary folders are deleted right after
        // this.
        EXPECT_TRUE(eventually([&] { return !fs::exists(socket()); })) << "the daemon still runs";
    }

    // A card of the model with its files dumped to dump/ and these arguments; then the probe.
    std::string insert(std::vector<std::string> arguments = {}, const std::string& conf = {}) {
        // Written before the probe, which is when the daemon reads its settings. An empty conf
        // writes nothing and leaves a file from an earlier insert in place.
        if (!conf.empty())
            writeFile(resources / "KORMAS" / "kormas.conf", conf);
        arguments.insert(arguments.begin(), {"--dump", dump()});
        pcsclab::CardOptions options;
        options.model = cardModel;
        options.modelArguments = arguments;
        // The card has to be in the reader before tokendctl probes it.
        card = std::make_unique<pcsclab::CardEmulator>(lab, options);
        ProgramResult probe = ctl({"--daemon-dir", daemons.path(), "probe"});
        return probe.output;
    }
    // The card out of the reader and its daemon stopped.
    void remove() {
        // The daemon stops before its card goes, so it does not see the removal as an event of its
        // own.
        ctl({"stop"});
        EXPECT_TRUE(eventually([&] { return !fs::exists(socket()); }));
        card.reset();
    }
    std::string dump() const { return runtime.file("dump"); }
    std::string socket() {
        return runtime.file("tokend/" + nexa::tokend::socketName("KORMAS", pcsclab::kReader));
    }
    ProgramResult ctl(std::vector<std::string> args, const std::string& input = {}) {
        // Puts program and reader in front: ctl({"stop"}) runs tokendctl -r with the reader's
        // name, then stop.
        args.insert(args.begin(), {tokendctl, "-r", pcsclab::kReader});
        return run(args, input);
    }
    // tokendctl reading its PINs, one a line, from a descriptor.
    ProgramResult ctlPins(std::vector<std::string> args, const std::string& pins,
                          const std::string& input = {}) {
        // Has to outlive the run, which reads the PINs through it.
        PinFile file(runtime, pins);
        return ctl(file.options(args), input);
    }
    nexa::tokend::Answer ask(const std::string& line) {
        // Talks to the daemon's socket directly, over a new connection for each request.
        nexa::tokend::Client client(socket());
        return client.request(line);
    }
    std::string counters() { return readFile<std::string>(runtime / "dump" / "counters"); }
    // The certificate's public key as a PEM file.
    std::string publicKey(const std::string& der) {
        // der names a file in dump/; the PEM is written beside that folder, not in it.
        std::string pem = runtime.file(der + ".pub");
        runOk({"openssl", "x509", "-inform", "DER", "-in", runtime.file("dump/" + der), "-noout",
               "-pubkey", "-out", pem});
        return pem;
    }
    // openssl's verdict on a signature of the document with the digest.
    bool verifies(const std::string& der, const std::string& digest, const std::string& document,
                  const std::string& signature) {
        // Both files are overwritten by each call, so nothing carries over from an earlier check.
        writeFile(runtime / "document", document);
        writeFile(runtime / "signature", signature);
        return run({"openssl", "dgst", "-" + digest, "-verify", publicKey(der), "-signature",
                    runtime.file("signature"), runtime.file("document")})
                   .status == 0;
    }
    bool sent(const std::string& prefix) {
        // rfind from position 0 can match only at the start, so this is a prefix test on the
        // commands the card model received.
        for (auto& c : card->commands())
            if (c.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the card goes first, while the folders and the lab
    // it was built on still exist.
    pcsclab::PcscLab lab;
    TempDir runtime, resources, daemons;
    std::unique_ptr<pcsclab::CardEmulator> card;
};

}  // namespace kormastest
