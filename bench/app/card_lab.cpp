// Runs a program beside a CNS-profile card: a private pcscd with vsmartcard-vpcd's reader and the
// card model testing/pcsc/cns_card.py in it (both PINs PIN, DS certificates for signing), for
// batch.sh's card run.
//   card_lab LOG-DIR PIN PROGRAM [ARGUMENT...]
// The program gets this program's standard input and the lab's PC/SC socket; its standard output
// passes through. LOG-DIR receives "times" (the card model's own time for each command, in
// microseconds, one line each) and "apdus" (the command APDUs, one line each). The exit status is
// the program's.
#include "testing/pcsc/pcsc_lab.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: card_lab LOG-DIR PIN PROGRAM [ARGUMENT...]\n";
        return 64;
    }
    try {
        const std::filesystem::path logs = argv[1];
        std::filesystem::create_directories(logs);
        std::filesystem::remove(logs / "times");
        pcsclab::PcscLab lab;
        pcsclab::CardOptions options;
        options.model = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
        options.modelArguments = {"--ds-key",
                                  NEXA_SM_KEY,
                                  "--pin1",
                                  argv[2],
                                  "--pin2",
                                  argv[2],
                                  "--ds-non-repudiation",
                                  "--time-log",
                                  (logs / "times").string()};
        pcsclab::CardEmulator card(lab, options);
        card.clearLog();
        const std::string input{std::istreambuf_iterator<char>(std::cin),
                                std::istreambuf_iterator<char>()};
        const peerkit::ProgramResult run =
            peerkit::run(std::vector<std::string>(argv + 3, argv + argc), input,
                         {pcsclab::PcscLab::clientEnvironment()});
        std::cout << run.output << std::flush;
        std::cerr << run.error;
        std::ofstream apdus(logs / "apdus");
        for (const std::string& command : card.commands())
            apdus << command << '\n';
        return run.status;
    } catch (const std::exception& failure) {
        std::cerr << "card_lab: " << failure.what() << '\n';
        return 1;
    }
}
