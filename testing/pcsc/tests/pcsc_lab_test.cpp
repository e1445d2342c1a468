// The lab against the PC/SC clients of the machine: pcsc_scan and python3-pyscard see its readers
// and cards, the card's log holds exactly what they sent before their answer arrives, and a card
// pulled out or changed is seen as such.
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <PCSC/winscard.h>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

std::string client() {
    return std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/pyscard_client.py";
}

std::string pyscard(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3", client()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return peerkit::runOk(argv);
}

}  // namespace

TEST(PcscLab, ReadersAsPcscScanListsThem) {
    PcscLab lab;
    const auto listed = peerkit::run({"pcsc_scan", "-r"});
    EXPECT_NE(listed.output.find(std::string("0: ") + pcsclab::kReader + "\n"), std::string::npos)
        << listed.output << listed.error;
    EXPECT_NE(listed.output.find(std::string("1: ") + pcsclab::kSecondReader + "\n"),
              std::string::npos)
        << listed.output;
    EXPECT_EQ(pyscard({"readers"}),
              std::string(pcsclab::kReader) + "\n" + pcsclab::kSecondReader + "\n");
    EXPECT_EQ(pyscard({"atr", pcsclab::kReader}), "absent\n");
}

// The card answers by its rules, first fit, and by the fallback; every command is in its log by
// the time its answer arrives.
TEST(PcscLab, ScriptedAnswersLoggedBeforeTheyArrive) {
    PcscLab lab;
    CardOptions options;
    options.answers = {"00a4040002*=9000",
                       "00b0000004=01020304"
                       "9000",
                       "00b0*=6b00"};
    options.fallback = "6a82";
    CardEmulator card(lab, options);
    EXPECT_EQ(pyscard({"atr", card.reader()}),
              peerkit::hex(peerkit::fromHex(pcsclab::kT1Atr)) + "\n");
    const std::vector<std::string> sent = {"00a40400023f00", "00b0000004", "00b0000104",
                                           "80ca9f7f00"};
    const std::string answers =
        pyscard({"send", card.reader(), card.logFile(), sent[0], sent[1], sent[2], sent[3]});
    EXPECT_EQ(answers, "9000 logged\n010203049000 logged\n6b00 logged\n6a82 logged\n");
    EXPECT_EQ(card.commands(), sent);
    card.clearLog();
    EXPECT_TRUE(card.commands().empty());
}

TEST(PcscLab, PulledInsertedAndChangedCardsAreSeen) {
    PcscLab lab;
    CardEmulator card(lab);
    card.pull();
    EXPECT_EQ(pyscard({"atr", card.reader()}), "absent\n");
    card.control("atr " + std::string(pcsclab::kT0Atr));
    card.insert();
    EXPECT_EQ(pyscard({"atr", card.reader()}), "3b0200ff\n");
    card.control("atr 3b00");
    card.reinsert();
    EXPECT_EQ(pyscard({"atr", card.reader()}), "3b00\n");
    card.control("fallback 9000");
    EXPECT_EQ(pyscard({"send", card.reader(), card.logFile(), "0001020300"}), "9000 logged\n");
}

// A card in the second reader, and labs one after another in one process on the same socket.
TEST(PcscLab, SecondReaderAndLabsInTurn) {
    for (int round = 0; round < 2; ++round) {
        PcscLab lab;
        CardOptions options;
        options.slot = 1;
        options.atr = pcsclab::kT0Atr;
        CardEmulator card(lab, options);
        EXPECT_EQ(pyscard({"atr", pcsclab::kReader}), "absent\n");
        EXPECT_EQ(pyscard({"atr", pcsclab::kSecondReader}), "3b0200ff\n");
        EXPECT_TRUE(PcscLab::readerState(pcsclab::kSecondReader) & SCARD_STATE_PRESENT);
    }
}
