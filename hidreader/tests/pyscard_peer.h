// The peer the reader tests compare with: python3-pyscard through pcscd and vsmartcard-vpcd to
// the same scripted card.
#pragma once

#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <string>
#include <vector>

namespace readertest {

// What pyscard gets back for the APDUs from a card set up as card: a line "RESPONSE logged" an
// APDU (the card logs each message before it answers).
inline std::string pyscardResponses(const pcsclab::CardOptions& card,
                                    const std::vector<std::string>& apdus) {
    pcsclab::PcscLab lab;
    pcsclab::CardEmulator emulator(lab, card);
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/pyscard_client.py",
        "send", pcsclab::kReader, emulator.logFile()};
    argv.insert(argv.end(), apdus.begin(), apdus.end());
    return peerkit::runOk(argv);
}

// Responses in the form pyscardResponses gives them.
inline std::string asLogged(const std::vector<std::string>& responses) {
    std::string lines;
    for (const auto& r : responses)
        lines += r + " logged\n";
    return lines;
}

}  // namespace readertest
