// Runs pcsc_replayer against the bridge's PC/SC layer (the emulated token reader chip) or against
// pcscd + vsmartcard-vpcd, testing/pcsc's card emulator behind both with the same answers.
//   bench_pcsc_layer ours|ours-hop|ours-compiled|pcscd transmit|cycles N REPLAYER
// ours: the card emulator inside the chip's process (a token's card sits inside its chip: client
// -> Unix socket -> chip + card); ours-hop: the emulator in its own process behind the chip's TCP
// port (client -> Unix socket -> chip -> TCP -> card); ours-compiled: the same with the compiled
// chip (testing/hid/hid_chip), hop for hop beside pcscd: client -> Unix socket -> pcscd with vpcd
// -> TCP -> card.
#include "testing/hid/hid_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::vector<std::string> cardAnswers() {
    return {"00b0000000=" + std::string(512, 'c') + "9000"};
}

int replay(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const auto result = peerkit::run(argv, {}, env);
    fputs(result.output.c_str(), stdout);
    fputs(result.error.c_str(), stderr);
    return result.status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string who = argv[1];
    const std::vector<std::string> replayer = {argv[4], argv[2], argv[3]};
    if (who == "ours" || who == "ours-hop" || who == "ours-compiled") {
        peerkit::TempDir locks;
        hidlab::ChipOptions options;
        options.answers = cardAnswers();
        options.cardInside = who == "ours";
        if (who == "ours-compiled")
            setenv("NEXA_HID_CHIP", "compiled", 1);
        hidlab::HidChip chip(options);
        chip.publish();
        auto args = replayer;
        args.push_back("Nexafil Rindo");
        return replay(
            args, {"LD_LIBRARY_PATH=" + hidlab::HidChip::dropinDirectory(),
                   "TMPDIR=" + locks.path().string(), "NEXA_TRACE_DIR=/nonexistent/nexa-trace"});
    }
    pcsclab::PcscLab lab;
    pcsclab::CardOptions card;
    card.answers = cardAnswers();
    pcsclab::CardEmulator emulator(lab, card);
    auto args = replayer;
    args.push_back(pcsclab::kReader);
    return replay(args, {pcsclab::PcscLab::clientEnvironment()});
}
