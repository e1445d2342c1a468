// KORMAS against the national services card model over pcscd and vsmartcard-vpcd: what it lists
// and reads, how it signs and deciphers (judged by openssl), its PINs, and hostile cards.
#include "tokend/kit/tests/digest_info.h"
#include "tokend/kormas/tests/kormas_fixture.h"

#include <algorithm>

namespace kormastest {
namespace {

// The expected bytes come from the card model's dump folder, so each read is compared with what
// the model holds. Openssl then parses one certificate to show that the output is whole DER.
TEST_F(Kormas, ProbeListsAndReadsTheCardsFiles) {
    EXPECT_EQ(insert(), "KORMAS 200\nuid \nlabel CNS 1234567890123456\n");
    EXPECT_EQ(ctl({"list"}).output,
              "certificate\tCertificate CNS0\n"
              "certificate\tCertificate DS0\ncertificate\tCertificate DS1\n"
              "certificate\tCertificate DS2\n"
              "private-key\tPrivateKey CNS0\n"
              "private-key\tPrivate Key DS0\nprivate-key\tPrivate Key DS1\n"
              "private-key\tPrivate Key DS2\n"
              "generic\tPDATA\n");
    for (auto [record, file] : {std::pair{"Certificate CNS0", "cns0.der"},
                                {"Certificate DS0", "ds0.der"},
                                {"Certificate DS2", "ds2.der"},
                                {"PDATA", "pdata.bin"}}) {
        ProgramResult read = ctl({"read", record});
        ASSERT_EQ(read.status, 0) << record << read.error;
        EXPECT_EQ(read.output, readFile<std::string>(runtime / "dump" / file)) << record;
    }
    // The certificate goes from the daemon's answer straight into openssl on standard input, so a
    // stray byte added by the client would show here as well.
    ProgramResult subject = run({"openssl", "x509", "-inform", "DER", "-noout", "-subject"},
                                ctl({"read", "Certificate CNS0"}).output);
    EXPECT_EQ(subject.output, "subject=CN = CNS0 di prova\n");
    // PDATA is 300 bytes: chunks of 244 and 56 bytes.
    EXPECT_TRUE(sent("00b00000f4"));
    // READ BINARY carries the offset in P1 and P2. The second command starts at hex 00F4 = 244 and
    // asks for hex 38 = 56 bytes, which ends exactly at 300.
    EXPECT_TRUE(sent("00b000f438"));
}

// Signatures are checked from outside with the public key of the card's certificate. The SHA-1
// case is also checked at APDU level, because the CNS key signs by sending a finished PKCS#1 block
// to the decipher command.
TEST_F(Kormas, CnsKeySignsWithEachDigestAndDeciphers) {
    insert();
    const std::string document = "Contratto di prova\n";
    struct Case {
        const char* algorithm;
        const char* digest;
        std::string input;
    };
    // With "none" the caller supplies the DigestInfo itself, so that row passes
    // sha256Info(document) and openssl still verifies it as an ordinary SHA-256 signature.
    const Case cases[] = {{"sha1", "sha1", document},
                          {"md5", "md5", document},
                          {"sha256", "sha256", document},
                          {"none", "sha256", sha256Info(document)}};
    bool first = true;
    for (auto& c : cases) {
        // Clearing the log in each round makes the VERIFY check below speak of this signature
        // alone.
        card->clearLog();
        // The PIN is asked once: the key's PIN stays verified.
        ProgramResult sig =
            ctlPins({"sign", "PrivateKey CNS0", c.algorithm}, "12345678\n", c.input);
        ASSERT_EQ(sig.status, 0) << c.algorithm << sig.error;
        // A 1024-bit RSA key gives 128 bytes.
        EXPECT_EQ(sig.output.size(), 128u);
        EXPECT_TRUE(verifies("cns0.der", c.digest, document, sig.output)) << c.algorithm;
        // VERIFY for reference 90 with eight PIN bytes is expected in the first round and must be
        // absent from the later ones, although a PIN is on offer each time.
        EXPECT_EQ(sent("0020009008"), first) << c.algorithm;
        first = false;
    }
    // The PKCS#1 block of the SHA-1 signature went to the card in PSO DECIPHER.
    card->clearLog();
    ASSERT_EQ(ctl({"sign", "PrivateKey CNS0", "sha1"}, document).status, 0);
    const std::string sha1 = firstWord(runOk({"openssl", "dgst", "-sha1", "-r"}, document));
    std::string ff;
    // The block fills the 128-byte modulus: 128 less 00 01 and the closing 00 (3), the DigestInfo
    // header (15) and the SHA-1 digest (20) leaves 90 bytes of FF.
    for (int i = 0; i < 90; ++i)
        ff += "ff";
    // Lc is hex 81 = 129: one padding indicator byte 00 and the block of 128. The last byte, 82,
    // is Le.
    EXPECT_TRUE(
        sent("002a80868100"
             "0001" +
             ff +
             "00"
             "3021300906052b0e03021a05000414" +
             sha1 + "82"));

    writeFile(runtime / "secret", "chiave di sessione");
    // pkeyutl pads with PKCS#1 v1.5 by default, so the daemon has to strip a type-2 block to give
    // back the bare text. No PIN is supplied, as the one given for signing still holds.
    ProgramResult cipher = run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                publicKey("cns0.der"), "-in", runtime.file("secret")});
    ProgramResult clear = ctl({"decrypt", "PrivateKey CNS0"}, cipher.output);
    ASSERT_EQ(clear.status, 0) << clear.error;
    EXPECT_EQ(clear.output, "chiave di sessione");

    // A type-1 block deciphers but is no encryption block.
    std::string block =
        std::string("\x00\x01", 2) + std::string(100, '\xff') + '\0' + std::string(25, 'x');
    // Without padding the input must be as long as the modulus: 2 + 100 + 1 + 25 = 128 bytes. The
    // leading 00 keeps its value below the modulus.
    writeFile(runtime / "block", block);
    ProgramResult type1 =
        run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicKey("cns0.der"),
             "-pkeyopt", "rsa_padding_mode:none", "-in", runtime.file("block")});
    ProgramResult refused = ctl({"decrypt", "PrivateKey CNS0"}, type1.output);
    // The refusal has to leave standard output empty, so that no deciphered byte reaches the
    // caller along with the error.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, "CSSM 0x8001080A\n");
    EXPECT_EQ(refused.output, "");
}

// The flags are the second byte of the card's --ds-main record, and secure says whether the daemon
// is expected to use secure messaging with that card.
struct DsProfile {
    const char* flags;
    bool secure;
};

// Runs the same signature against two cards that differ in one byte. Each APDU check compares with
// p.secure or its opposite, so the commands of the wrong mode must be absent as well as those of
// the right mode present.
TEST_F(Kormas, DsKeySignsUnderSecureMessagingOrPlain) {
    for (DsProfile p : {DsProfile{"03", true}, DsProfile{"02", false}}) {
        insert({"--ds-main",
                std::string("11") + p.flags + "00" + "010101010101000000" + std::string(40, '0')});
        const std::string document = "Atto firmato\n";
        // Clearing after the insertion leaves out whatever the probe sent.
        card->clearLog();
        ProgramResult sig = ctlPins({"sign", "Private Key DS0", "sha256"}, "87654321\n", document);
        ASSERT_EQ(sig.status, 0) << p.flags << sig.error;
        EXPECT_TRUE(verifies("ds0.der", "sha256", document, sig.output)) << p.flags;
        // The secure path starts with two requests for eight bytes, the first being GET CHALLENGE.
        // The following commands then carry class 0C, which marks secure messaging, in place of
        // 00.
        EXPECT_EQ(sent("0084000008"), p.secure);
        EXPECT_EQ(sent("8086000008"), p.secure);
        EXPECT_EQ(sent("0c20009a"), p.secure);
        EXPECT_EQ(sent("0c2a9e9a"), p.secure);
        EXPECT_EQ(sent("0020009a08"), !p.secure);
        // Hex 33 = 51 bytes: the 19-byte SHA-256 DigestInfo header and the 32-byte digest. Unlike
        // the CNS key, this one is sent the DigestInfo without padding.
        EXPECT_EQ(sent("002a9e9a33"), !p.secure);
        // Prompted: each signature asks for the PIN again.
        ProgramResult again = ctlPins({"sign", "Private Key DS0", "sha1"}, "87654321\n", document);
        EXPECT_TRUE(verifies("ds0.der", "sha1", document, again.output)) << p.flags;
        remove();
    }
}

// Sends raw requests to the daemon, past the client's own handling, and checks both the error code
// and that the card saw nothing.
TEST_F(Kormas, BadRequestsAreRefusedBeforeAnyCommand) {
    insert();
    // PIN 1 is verified first, so a refusal below cannot be put down to a missing PIN.
    ASSERT_EQ(ctlPins({"verify-pin", "1"}, "12345678\n").status, 0);
    const std::string hex20(40, 'a');
    struct Case {
        std::string request, answer;
    };
    // Gives n bytes of hex 11, written as 2n digits.
    auto raw = [](size_t n) { return std::string(2 * n, '1'); };
    // The request gives the key, the algorithm number and the data in hex. Number 8 takes 20
    // bytes, so 21 are refused, and 7 does not take 20. For 0 the CNS key has a limit of 117
    // bytes, the modulus of 128 less the 11 that PKCS#1 padding needs at least, with exactly 128
    // as the one exception. The DS key does not take 128.
    const Case cases[] = {
        {"sign PrivateKey%20CNS0 8 " + hex20 + " class=8", "0x80010930"},
        {"sign PrivateKey%20CNS0 8 " + hex20 + " alg=3", "0x80010931"},
        {"decrypt PrivateKey%20CNS0 00 class=2", "0x80010930"},
        {"sign PrivateKey%20CNS0 9 " + hex20, "0x80010955"},
        {"sign PrivateKey%20CNS0 8 " + hex20 + " padding=1", "0x8001093C"},
        {"sign PrivateKey%20CNS0 8 " + hex20 + "aa", "0x8001094D"},
        {"sign PrivateKey%20CNS0 7 " + hex20, "0x8001094D"},
        {"sign PrivateKey%20CNS0 0 " + raw(118), "0x8001094D"},
        {"sign PrivateKey%20CNS0 0 " + raw(125), "0x8001094D"},
        {"sign PrivateKey%20CNS0 0 " + raw(127), "0x8001094D"},
        {"sign PrivateKey%20CNS0 0 " + raw(129), "0x8001094D"},
        {"sign Private%20Key%20DS0 0 " + raw(128), "0x8001094D"},
    };
    for (auto& c : cases) {
        card->clearLog();
        nexa::tokend::Answer a = ask(c.request);
        EXPECT_FALSE(a.ok) << c.request;
        EXPECT_EQ(a.errorClass() + " " + (a.words.size() > 1 ? a.words[1] : ""), "CSSM " + c.answer)
            << c.request;
        // For the DS key only the answer is checked, not that the card was left alone.
        if (c.request.rfind("sign Private%20Key", 0) != 0) {
            EXPECT_TRUE(card->commands().empty()) << c.request;
        }
    }
    card->clearLog();
    // A PIN of nine characters is one too long. It is refused with 0x28 before the card is asked,
    // so it costs no try, and the same goes for the new PIN of a change.
    EXPECT_EQ(ctlPins({"verify-pin", "1"}, "123456789\n").error, "CSSM 0x28\n");
    EXPECT_EQ(ctlPins({"change-pin", "2"}, "87654321\n123456789\n").error, "CSSM 0x28\n");
    EXPECT_TRUE(card->commands().empty());
    // 117 bytes get eight FF bytes, 128 are a raw block: both signed.
    for (size_t n : {117, 128})
        EXPECT_TRUE(ask("sign PrivateKey%20CNS0 0 " + raw(n)).ok) << n;
}

// Settles only that a 2048-bit key fails without output. Which error comes back is left open, so a
// change of the code would not break this test.
TEST_F(Kormas, LargerKeysGiveAnErrorAndNoOutput) {
    insert({"--cns-bits", "2048"});
    ProgramResult sig = ctlPins({"sign", "PrivateKey CNS0", "sha256"}, "12345678\n", "x");
    EXPECT_EQ(sig.status, 1);
    EXPECT_EQ(sig.output, "");
}

// Runs a script as a separate PC/SC client, with the reader's name in sys.argv[1] and at most 20
// seconds to finish. Only standard output comes back, so callers notice a failed script by its
// missing text.
std::string pyscard(const std::string& script) {
    return run({"timeout", "20", "/usr/bin/python3", "-c", script, pcsclab::kReader}).output;
}

// A second PC/SC client that holds the card in a transaction for a moment: it cannot while the
// daemon holds it.
std::string holdByAnotherClient() {
    // An empty result means that the client did not get the card within five seconds, which is how
    // the caller recognises that the daemon holds it.
    return run({"timeout", "5", "/usr/bin/python3",
                NEXA_SOURCE_DIR "/testing/pcsc/pyscard_client.py", "hold", pcsclab::kReader, "0"})
        .output;
}

// Follows both PINs through one life: wrong and right entries, changes, release, blocking. The
// steps depend on each other, as each expected counter results from the steps before it and the
// later verifications use the changed PINs.
TEST_F(Kormas, PinCountersChangesAndUnverify) {
    insert();
    struct Step {
        std::vector<std::string> args;
        std::string pins;
        int status;
        std::string error;
        std::string counters;
    };
    // A right PIN restores its own counter and not the other's: PIN 1 goes 3, 2, 3 while PIN 2
    // stays at 2, until the change with the right old PIN brings it back to 3.
    const Step steps[] = {
        {{"verify-pin", "1"}, "0000\n", 1, "PIN errato\n", "pin1 2 pin2 3\n"},
        {{"verify-pin", "2"}, "0000\n", 1, "PIN errato\n", "pin1 2 pin2 2\n"},
        {{"verify-pin", "1"}, "12345678\n", 0, "", "pin1 3 pin2 2\n"},
        {{"verify-pin", "1"}, "12345678\n", 0, "", "pin1 3 pin2 2\n"},
        {{"change-pin", "1"}, "12345678\n1111\n", 0, "", "pin1 3 pin2 2\n"},
        {{"change-pin", "2"}, "87654321\n2222\n", 0, "", "pin1 3 pin2 3\n"},
    };
    for (auto& s : steps) {
        ProgramResult r = ctlPins(s.args, s.pins);
        EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.pins << r.error;
        EXPECT_EQ(r.error, s.error) << s.args[0];
        EXPECT_EQ(counters(), s.counters) << s.args[0] << " " << s.pins;
    }
    // The change of PIN 2 travelled under secure messaging: class 0C, CHANGE REFERENCE DATA,
    // reference 9A.
    EXPECT_TRUE(sent("0c24009a"));
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00009000\n");
    EXPECT_EQ(ctl({"pin-status", "2"}).output, "0x00009000\n");
    EXPECT_NE(ctl({"acl", "PIN2?"}).output.find("authorised"), std::string::npos);
    // Two verified PINs hold the card once; unverify lets it go with a reset.
    EXPECT_EQ(holdByAnotherClient(), "");
    // Cleared here so that the reset found below can only stem from what follows.
    card->clearLog();
    EXPECT_EQ(ctl({"unverify"}).status, 0);
    EXPECT_EQ(holdByAnotherClient(), "held\nreleased\n");
    auto log = card->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "reset"), log.end());
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00000000\n");
    EXPECT_EQ(ctl({"pin-status", "2"}).output, "0x00000000\n");
    EXPECT_NE(ctl({"acl", "PIN1?"}).output.find("unknown"), std::string::npos);
    // These are the PINs set by the changes above. The right entry also puts PIN 1 back to three
    // tries, on which the blocking sequence below relies: the third wrong entry blocks, and the
    // fourth finds it blocked.
    EXPECT_EQ(ctlPins({"verify-pin", "1"}, "1111\n").status, 0);
    EXPECT_EQ(ctlPins({"verify-pin", "2"}, "2222\n").status, 0);
    // A PIN that is blocked.
    for (const char* expected :
         {"PIN errato\n", "PIN errato\n", "PIN bloccato\n", "PIN bloccato\n"})
        EXPECT_EQ(ctlPins({"verify-pin", "1"}, "9\n").error, expected);
    // 6983 is the ISO 7816 status for a blocked authentication method.
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00006983\n");
    EXPECT_EQ(ctl({"acl", "PIN3?"}).status, 1);
    // The token's list: read for anyone, then PIN 1 and PIN 2 as password, prompted and PIN.
    std::string tokenAcl = "subject 1 pin 0 auth 21 tag -\n";
    // Two PINs with three subjects each give six lines. The authorisation numbers end in the PIN's
    // number: 16842753 is hex 1010001 and 16842754 is hex 1010002.
    for (const char* pin : {"1", "2"})
        for (const char* subject : {"79", "84", "65538"})
            tokenAcl += std::string("subject ") + subject + " pin 0 auth 1684275" +
                        (pin[0] == '1' ? "3" : "4") + " tag PIN" + pin + "\n";
    EXPECT_EQ(ctl({"acl"}).output, tokenAcl);
    EXPECT_EQ(ctl({"acl", "PIN1"}).error, "CSSM 0x2E\n");
}

// With a card that takes the DS PIN without secure messaging, the result of verifying PIN 2 is
// stored as the status of PIN 1. Status 2 stays zero and the access list calls PIN2 unknown, so a
// caller cannot learn of this verification by asking for PIN 2.
TEST_F(Kormas, PlainDsPinLandsInTheMainStatus) {
    insert({"--ds-main", "1102000101010000000000000000"});
    EXPECT_EQ(ctlPins({"verify-pin", "2"}, "87654321\n").status, 0);
    EXPECT_TRUE(sent("0020009a08"));
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00009000\n");
    EXPECT_EQ(ctl({"pin-status", "2"}).output, "0x00000000\n");
    EXPECT_NE(ctl({"acl", "PIN2?"}).output.find("unknown"), std::string::npos);
}

// With cachedspin the daemon presents a remembered PIN by itself. The danger is a wrong one that
// is presented again and again until the card blocks, so the test counts tries as well as
// signatures.
TEST_F(Kormas, CachedPinsSignUnpromptedAndARefusedOneCostsOneTry) {
    insert({}, "cachedspin=yes\n");
    EXPECT_EQ(ctl({"acl", "--record", "Private Key DS0"}).output,
              "subject 1 pin 0 auth 21 tag -\nsubject 65538 pin 2 auth 35,24,115,59,28 tag PIN2\n");
    const std::string document = "primo";
    ProgramResult first = ctlPins({"sign", "Private Key DS0", "sha256"}, "87654321\n", document);
    ASSERT_EQ(first.status, 0) << first.error;
    EXPECT_TRUE(verifies("ds0.der", "sha256", document, first.output));
    // No PIN is supplied here, so the signature can only succeed with the remembered one.
    ProgramResult second = ctlPins({"sign", "Private Key DS0", "sha256"}, "", document);
    EXPECT_TRUE(verifies("ds0.der", "sha256", document, second.output));

    ASSERT_EQ(ctl({"unverify"}).status, 0);
    // The wrong PIN is accepted at this point because it is merely stored. The card judges it at
    // the next signature.
    ASSERT_TRUE(ask("authenticate 0 cred=79:" + hex("99999999")).ok);
    const std::string request =
        "sign Private%20Key%20DS0 0 " + hex(sha256Info(document)) + " tag=PIN2";
    // 63C2 means a wrong PIN with two tries left. The daemon then drops the PIN, so the repeated
    // request ends in 6982, security status not satisfied, and the counter remains at 2.
    EXPECT_EQ(ask(request).words, (std::vector<std::string>{"SCARD", "0x63C2"}));
    EXPECT_EQ(ask(request).words, (std::vector<std::string>{"SCARD", "0x6982"}));
    EXPECT_EQ(counters(), "pin1 3 pin2 2\n");
    // A cached PIN does not outlive a reset of the card.
    ASSERT_TRUE(ask("authenticate 0 cred=79:" + hex("99999999")).ok);
    ASSERT_EQ(ctl({"unverify"}).status, 0);
    // Had the stored PIN survived the reset, it would have been presented here and the answer
    // would be 63C1, with the counter at 1.
    EXPECT_EQ(ask(request).words, (std::vector<std::string>{"SCARD", "0x6982"}));
    EXPECT_EQ(counters(), "pin1 3 pin2 2\n");
}

// A wrong PIN is enough to set a status that is not zero, and it avoids the hold on the card that
// a verified PIN brings, which would keep the second client out.
TEST_F(Kormas, ResetByAnotherClientClearsTheStatuses) {
    insert();
    EXPECT_EQ(ctlPins({"verify-pin", "1"}, "0\n").status, 1);
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x000063C2\n");
    // The script connects in shared mode beside the daemon and resets the card on disconnecting.
    // The printed 0 is the success code of SCardDisconnect.
    EXPECT_EQ(pyscard("import sys\n"
                      "from smartcard.scard import *\n"
                      "r, c = SCardEstablishContext(SCARD_SCOPE_USER)\n"
                      "r, h, p = SCardConnect(c, sys.argv[1], SCARD_SHARE_SHARED,\n"
                      "                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)\n"
                      "print(SCardDisconnect(h, SCARD_RESET_CARD))\n"),
              "0\n");
    // The reset must not surface as an error: the file is read whole, and after that the old 63C2
    // is gone.
    ProgramResult read = ctl({"read", "PDATA"});
    EXPECT_EQ(read.status, 0) << read.error;
    EXPECT_EQ(read.output, readFile<std::string>(runtime / "dump" / "pdata.bin"));
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00000000\n");
}

TEST_F(Kormas, CardPulledMidSignatureEndsTheDaemon) {
    // The model pulls the card when the decipher command arrives, the one with which the CNS key
    // signs, so the loss falls after the PIN and before any signature.
    insert({"--pull-at", "002a8086"});
    ProgramResult sig = ctlPins({"sign", "PrivateKey CNS0", "sha1"}, "12345678\n", "x");
    EXPECT_EQ(sig.status, 1);
    EXPECT_EQ(sig.error.substr(0, 5), "PCSC ");
    EXPECT_EQ(sig.output, "");
    // The daemon ends in its own time, so the test waits for its socket to disappear.
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket()); }));
}

// Each row names the card's misbehaviour, a command, the expected probe answer and the start of
// the expected error. An empty error means that the probe already fails and no command is run; a
// star accepts any message.
TEST_F(Kormas, HostileCardsGiveErrorsNotData) {
    struct Case {
        std::vector<std::string> card;
        std::vector<std::string> command;
        std::string probe;
        std::string error;
    };
    const std::string ok = "KORMAS 200\nuid \nlabel CNS 1234567890123456\n";
    // The certificate rows try a DER header that claims 32 bytes, the indefinite length 80, a
    // length of three bytes, and 65535 bytes. The row of 4001 bytes lies one above the size that
    // is still read below.
    const Case cases[] = {
        {{"--sm-hostile", "do81"}, {"sign", "Private Key DS0", "sha1"}, ok, "SCARD 0x6C00"},
        // Random signature bytes may or may not parse as data objects: an error either way.
        {{"--sm-hostile", "plain"}, {"sign", "Private Key DS0", "sha1"}, ok, "*"},
        {{"--sm-hostile", "badmac"}, {"sign", "Private Key DS0", "sha1"}, ok, "SCARD 0x6C00"},
        {{"--sm-hostile", "status"}, {"sign", "Private Key DS0", "sha1"}, ok, "PCSC 0x8010000F"},
        {{"--short-challenge"}, {"sign", "Private Key DS0", "sha1"}, ok, "SCARD 0xFFFF"},
        {{"--cert-header", "3020"}, {"read", "Certificate CNS0"}, ok, "CSSM 0x80010846"},
        {{"--cert-header", "3080"}, {"read", "Certificate CNS0"}, ok, "CSSM 0x80010846"},
        {{"--cert-header", "3083"}, {"read", "Certificate CNS0"}, ok, "CSSM 0x80010846"},
        {{"--cert-header", "3082ffff"}, {"read", "Certificate CNS0"}, ok, "CSSM 0x80010846"},
        {{"--read-6c"}, {"list"}, "KORMAS 0\n", ""},
        {{"--cert-size", "4001"}, {"read", "Certificate CNS0"}, ok, "CSSM 0x80010846"},
        // GET RESPONSE with one byte fewer than announced: even the serial is not taken.
        {{"--via-get-response", "--short-get-response"}, {"list"}, "KORMAS 0\n", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(insert(c.card), c.probe) << c.card[0];
        if (!c.error.empty()) {
            ProgramResult r = ctlPins(c.command, "87654321\n", "documento");
            EXPECT_EQ(r.status, 1) << c.card[0];
            EXPECT_EQ(r.output, "") << c.card[0];
            if (c.error != "*") {
                // Only the start is compared, as the client may add text after the code.
                EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.card[0];
            }
        }
        remove();
    }
    // A certificate of 4000 bytes is read whole.
    insert({"--cert-size", "4000"});
    EXPECT_EQ(ctl({"read", "Certificate CNS0"}).output.size(), 4000u);
    remove();
    // Answers that come through GET RESPONSE are followed once.
    insert({"--via-get-response"});
    ProgramResult sig = ctlPins({"sign", "PrivateKey CNS0", "sha1"}, "12345678\n", "x");
    EXPECT_TRUE(verifies("cns0.der", "sha1", "x", sig.output));
    // GET RESPONSE asks for hex 80 = 128 bytes, the length of the signature.
    EXPECT_TRUE(sent("00c0000080"));
}

// A listener on a Unix socket: accepts one connection within the patience and prints what came,
// "closed" for nothing, "none" when nobody connected; with "never" it listens without accepting.
const char* listener =
    "import os, socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.listen(4)\n"
    "print('ready', flush=True)\n"
    "if sys.argv[2] == 'never':\n"
    "    sys.stdin.read(); sys.exit(0)\n"
    "s.settimeout(float(sys.argv[2]))\n"
    "try:\n"
    "    c, _ = s.accept()\n"
    "except socket.timeout:\n"
    "    print('none', flush=True); sys.exit(0)\n"
    "data = c.recv(4096)\n"
    "print(data.decode() if data else 'closed', flush=True)\n";

TEST_F(Kormas, SignatureNotificationReachesOnlyTheUsersListener) {
    TempDir open;
    // The folder is opened to everyone because one of the listeners below runs as another user and
    // has to create its socket there.
    chmod(open.path().c_str(), 0777);
    const std::string path = open.file("gui");
    insert({}, "notify = yes\nnotifysocket=" + path + "\n");
    ASSERT_EQ(ctlPins({"verify-pin", "1"}, "12345678\n").status, 0);
    const std::string digestInfo = sha256Info("x");
    struct Case {
        std::vector<std::string> prefix;
        std::string algorithm, input, heard;
    };
    // A signature over a ready DigestInfo announces the reader's name to the listener. One with
    // sha1 announces nothing, so the listener runs out of patience and prints "none".
    std::vector<Case> cases = {{{}, "none", digestInfo, pcsclab::kReader},
                               {{}, "sha1", "x", "none"}};
    // Only root can start a process under another user. That listener gets a connection but no
    // data, hence "closed": the daemon tells the owner apart after connecting and before writing.
    if (geteuid() == 0)
        cases.push_back({{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                         "none",
                         digestInfo,
                         "closed"});
    for (auto& c : cases) {
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", listener, path, "3"});
        ChildProcess gui(argv);
        // Waiting for "ready" ensures that the socket exists before the signature looks for it.
        ASSERT_EQ(gui.readLine(), "ready");
        ProgramResult sig = ctl({"sign", "PrivateKey CNS0", c.algorithm}, c.input);
        EXPECT_EQ(sig.status, 0) << sig.error;
        EXPECT_EQ(gui.readLine(), c.heard) << c.algorithm;
        gui.wait();
        // A Unix socket's file outlives its process, and the next bind to the same path would
        // fail.
        fs::remove(path);
    }
    // A listener that never accepts holds nothing up.
    ChildProcess stuck({"/usr/bin/python3", "-c", listener, path, "never"});
    ASSERT_EQ(stuck.readLine(), "ready");
    // Eight signatures are more than the queue of listen(4) takes, so the later ones meet a full
    // queue and must still succeed.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ctl({"sign", "PrivateKey CNS0", "none"}, digestInfo).status, 0);
}

// Takes both PINs, a changed PIN and a deciphered text through a daemon with full debug output,
// then searches its log for them.
TEST_F(Kormas, DebugOutputHoldsNoPinKeyOrDecipheredByte) {
    insert({}, "debug=yes\n");
    remove();
    pcsclab::CardOptions options;
    options.model = cardModel;
    options.modelArguments = {"--dump", dump()};
    // The card is inserted by hand here, so that the probe can be given --debug and the daemon
    // folder.
    card = std::make_unique<pcsclab::CardEmulator>(lab, options);
    ASSERT_EQ(ctl({"--debug", "--daemon-dir", daemons.path(), "probe"}).status, 0);
    ASSERT_EQ(ctlPins({"sign", "Private Key DS0", "sha1"}, "87654321\n", "x").status, 0);
    ASSERT_EQ(ctlPins({"change-pin", "1"}, "12345678\n24681357\n").status, 0);
    ASSERT_EQ(ctlPins({"sign", "PrivateKey CNS0", "sha1"}, "24681357\n", "x").status, 0);
    writeFile(runtime / "secret", "segreto condiviso");
    ProgramResult cipher = run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                publicKey("cns0.der"), "-in", runtime.file("secret")});
    ASSERT_EQ(ctl({"decrypt", "PrivateKey CNS0"}, cipher.output).output, "segreto condiviso");
    remove();
    std::string log = readFile<std::string>(socket() + ".log");
    // Proves that commands were logged at all; with an empty log the searches below would pass
    // without meaning.
    EXPECT_NE(log.find("apdu 0C 20 00 9A"), std::string::npos) << log;
    // Each secret is sought as plain text and in two hex spellings, since a dump of bytes would
    // not show it as text.
    for (std::string secret : {"87654321", "12345678", "24681357", "segreto", "3d7a1c9e"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(hex(secret)), std::string::npos) << secret;
        EXPECT_EQ(log.find(toHex(bytesOf(secret))), std::string::npos) << secret;
    }
}

// Shows what the settings and the card's own records do to the label and the list. The rows on
// prefix use cards without DS objects to keep the expected lists short.
TEST_F(Kormas, ConfigurationAndCardProfiles) {
    struct Case {
        std::string conf;
        std::vector<std::string> card;
        std::string label;
        std::string list;
    };
    const std::string cns = "certificate\tCertificate CNS0\n";
    const std::string ds0 = "certificate\tCertificate DS0\n",
                      ds1 = "certificate\tCertificate DS1\n";
    const std::string keys = "private-key\tPrivateKey CNS0\n",
                      ds0Key = "private-key\tPrivate Key DS0\n",
                      ds1Key = "private-key\tPrivate Key DS1\n", pdata = "generic\tPDATA\n";
    const std::string slots01 = "1103000101010101010000000000000000000000000000000000000000000000";
    // Blanks and a carriage return around a value are dropped, lines with # or ; or without an
    // equals sign are ignored, and the last prefix wins. The serial 41422f43000a44 is cut at its
    // zero byte, leaving AB/C. Only the exact word "yes" turns the DS objects off; "Yes" does not.
    // A key keeps its number when a lower one is absent, as the last row lists DS1 alone.
    const Case cases[] = {
        {"  prefix = ID  \r\n", {"--ds-root", "none"}, "ID 1234567890123456", cns + keys + pdata},
        {"#prefix=XX\n;prefix=YY\nprefix\n",
         {"--ds-root", "none"},
         "CNS 1234567890123456",
         cns + keys + pdata},
        {"prefix=A\nprefix=B\n",
         {"--ds-root", "none", "--serial-hex", "41422f43000a44"},
         "B AB/C",
         cns + keys + pdata},
        {"disableds = yes\n", {}, "CNS 1234567890123456", cns + keys + pdata},
        {"disableds = Yes\n",
         {"--ds-main", slots01},
         "CNS 1234567890123456",
         cns + ds0 + ds1 + keys + ds0Key + ds1Key + pdata},
        {"",
         {"--no-cns", "--ds-main", slots01},
         "CNS 1234567890123456",
         ds0 + ds1 + ds0Key + ds1Key},
        {"",
         {"--ds-root", "3F00", "--ds-main", "110300010101"},
         "CNS 1234567890123456",
         cns + ds0 + keys + ds0Key + pdata},
        {"",
         {"--ds-main", "110300010100010101"},
         "CNS 1234567890123456",
         cns + ds1 + keys + ds1Key + pdata},
    };
    for (auto& c : cases) {
        std::string probe = insert(c.card, c.conf);
        EXPECT_EQ(probe, "KORMAS 200\nuid \nlabel " + c.label + "\n") << c.conf;
        EXPECT_EQ(ctl({"list"}).output, c.list) << c.conf;
        remove();
    }
    // Under the master file the DS keys sit in 3F00 8110.
    insert({"--ds-root", "3F00"});
    ProgramResult sig = ctlPins({"sign", "Private Key DS0", "sha1"}, "87654321\n", "x");
    EXPECT_TRUE(verifies("ds0.der", "sha1", "x", sig.output));
    // SELECT by path with four bytes, 3F00 and then 8110.
    EXPECT_TRUE(sent("00a4080c043f008110"));
}

}  // namespace
}  // namespace kormastest
