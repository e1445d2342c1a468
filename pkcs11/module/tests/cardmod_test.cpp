// The card-module entry table of the program over pcscd, vsmartcard-vpcd and the card lab's model
// testing/pcsc/cns_card.py, on a PC/SC context and card handle of the test's own: containers and
// the small file system read back by python3 and openssl, PINs, signing and decryption judged by
// openssl, and the refusals of what the token class cannot do yet.
#include "pkcs11/bindings/tests/trace_capture.h"
#include "pkcs11/module/tests/program_state.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <pcsclite.h>

#include <memory>
#include <string>
#include <vector>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
// Handed to the model and expected back as the content of the file cardid; its 16 characters are
// also the size that CardGetFileInfo reports.
const char* kSerial = "1234567890123456";

// Takes two digits at a time and ignores an odd last one: "abc" gives the single byte ab. A pair
// that does not start with a hex digit makes std::stoi throw.
std::string Unhex(const std::string& digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// The DigestInfo of the SHA-256 digest of a file.
std::string DigestInfo(const std::string& file) {
    // The 19 bytes of the prefix and the 32 of the digest make 51, short enough for the padding of
    // a 1024-bit key.
    return Unhex("3031300d060960864801650304020105000420") +
           peerkit::runOk({"openssl", "dgst", "-sha256", "-binary", file});
}

// The model card on the lab's reader, and a program state in which `cardmod` was initialised with
// the state's own context X and card handle H; the module's configuration file is the test's.
class CardModule : public ::testing::Test {
protected:
    // A method the tests call, not SetUp, because they need different model arguments and
    // settings. The order counts: the emulator and the configuration file must be there before the
    // chunk connects and initialises.
    void start(std::vector<std::string> arguments = {}, const std::string& conf = "") {
        // Added behind the test's own arguments. The dump folder is what counters() and
        // publicKey() read from.
        arguments.insert(arguments.end(), {"--dump", dir_.path().string(), "--serial", kSerial,
                                           "--ds-key", NEXA_SM_KEY, "--pin-per-signature"});
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = arguments;
        card_ = std::make_unique<CardEmulator>(lab_, options);
        // MODULE below is the same path without ".conf"; the replaced modules.modulepath returns
        // it, which leads the module to this file.
        peerkit::writeFile(dir_ / "module.conf", conf);
        lua_ = std::make_unique<ProgramState>();
        lua_->set("MODULE", (dir_ / "module").string());
        // X, H and S are Lua globals on purpose: later chunks of the same test use the handle and
        // the table of status codes. A failed start shows here as a result other than "0".
        EXPECT_EQ(run("modules.modulepath = function() return MODULE end "
                      "X = pcsc.establishcontext() H = X:connect('" +
                      std::string(pcsclab::kReader) +
                      "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                      "require('cardmod') S = cardmod.scard_errors "
                      "return cardmod.initialize(X, H)"),
                  "0");
        // Drops the traffic of the initialisation, so that commands() later shows what the test
        // itself caused.
        card_->clearLog();
    }

    // Several results of a chunk come back as one text joined by commas, such as "0,true,nil".
    std::string run(const std::string& chunk) { return lua_->run(chunk); }

    // The first line of the model's counter file, for example "pin1 3 pin2 3": the tries left for
    // each PIN. It is read from the file and not over the reader, so looking costs no try.
    std::string counters() {
        auto text = peerkit::readFile<std::string>(dir_ / "counters");
        return text.substr(0, text.find('\n'));
    }

    // The public key of a certificate the model dumped ("cns0", "ds0"), as PEM.
    std::string publicKey(const std::string& name) {
        // openssl takes the key out of the model's own dump, so a signature is judged against the
        // card's certificate and not against what the module says about it.
        const auto pem = dir_ / (name + ".pub.pem");
        peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                        (dir_ / (name + ".der")).string(), "-pubkey", "-noout", "-out",
                        pem.string()});
        return pem.string();
    }

    // Writes the bytes the chunk returns into a file of the test's folder.
    std::string saved(const std::string& chunk, const std::string& name) {
        // chunk must be an expression returning a status and the bytes. select(2, ...) drops the
        // status and the parentheses keep a single value; when the call returned a status alone,
        // f:write gets nil and raises, and the expectation fails.
        const std::string path = dir_.file(name);
        lua_->set("OUT", path);
        EXPECT_EQ(run("local f = io.open(OUT, 'wb') f:write((select(2, " + chunk +
                      "))) f:close() return true"),
                  "true");
        return path;
    }

    // Members are destroyed in reverse order: the Lua state that uses the card first, then the
    // emulator, the folder it writes to, and last the lab it was built on.
    PcscLab lab_;
    peerkit::TempDir dir_;
    std::unique_ptr<CardEmulator> card_;
    std::unique_ptr<ProgramState> lua_;
};

// The names every function of the table has, the sixteen entry points without a "_".
TEST(CardModuleTable, SixteenEntryPointsAndWinScardCodes) {
    // This test needs no reader. The names are sorted because pairs() has no fixed order, and
    // those starting with "_" are left out as helpers.
    ProgramState lua;
    EXPECT_EQ(lua.run("require('cardmod') local names = {} for k, v in pairs(cardmod) do "
                      "if type(v) == 'function' and k:sub(1, 1) ~= '_' then "
                      "names[#names + 1] = k end end table.sort(names) "
                      "return table.concat(names, ' ')"),
              "CardAuthenticatePin CardCreateContainer CardCreateFile CardDeauthenticate "
              "CardDeleteContainer CardDeleteFile CardEnumFiles CardGetContainerInfo "
              "CardGetFileInfo CardQueryKeySizes CardReadFile CardWriteFile RSADecrypt SignData "
              "finalize initialize");
    struct Code {
        const char* name;
        unsigned long value;
    };
    // WinSCard's values; pcsc-lite has the same, except its alias for the unsupported feature.
    for (const Code& c : std::vector<Code>{
             {"SCARD_S_SUCCESS", SCARD_S_SUCCESS},
             {"SCARD_E_UNEXPECTED", SCARD_E_UNEXPECTED},
             {"SCARD_E_NO_KEY_CONTAINER", SCARD_E_NO_KEY_CONTAINER},
             {"SCARD_W_WRONG_CHV", SCARD_W_WRONG_CHV},
             {"SCARD_W_CHV_BLOCKED", SCARD_W_CHV_BLOCKED},
             {"SCARD_E_FILE_NOT_FOUND", SCARD_E_FILE_NOT_FOUND},
             {"SCARD_E_UNSUPPORTED_FEATURE", 0x80100022},
             {"SCARD_E_DIR_NOT_FOUND", SCARD_E_DIR_NOT_FOUND},
             {"SCARD_E_INVALID_PARAMETER", SCARD_E_INVALID_PARAMETER},
             {"SCARD_W_SECURITY_VIOLATION", SCARD_W_SECURITY_VIOLATION},
         }) {
        // Each code is reachable in two ways, through the table scard_errors and directly on
        // cardmod, and both must give the same number.
        EXPECT_EQ(
            lua.run(std::string("return cardmod.scard_errors.") + c.name + ", cardmod." + c.name),
            std::to_string(c.value) + "," + std::to_string(c.value))
            << c.name;
    }
    // The list above has ten codes, so the count shows that the table holds no further one.
    EXPECT_EQ(lua.run("local n = 0 for _ in pairs(cardmod.scard_errors) do n = n + 1 end return n"),
              "10");
    // Texts with zero bytes are built with an explicit length, or they would end at the first
    // zero. 0x12345 shows the wrap to 16 bits: 0x2345 remains, written low byte first as 69 and 35
    // and repeated three times after the two leading bytes, 8 bytes in all. _deunicodize also
    // accepts a last character without its zero byte.
    ExpectResults(lua, {{"return cardmod._unicodize('ab')", std::string("a\0b\0", 4)},
                        {"return cardmod._deunicodize('a\\0b\\0c')", "abc"},
                        {"return cardmod._format_cardcf(1, 1, 0x12345) == "
                         "'\\1\\1\\69\\35\\69\\35\\69\\35'",
                         "true"},
                        {"return cardmod._find_by_id({})", "error: needs an attribute"},
                        // Before initialisation: statuses, not errors.
                        {"local E = cardmod.scard_errors "
                         "return cardmod.CardAuthenticatePin('user', '1') == E.SCARD_E_UNEXPECTED, "
                         "cardmod.CardReadFile('', 'cardid') == E.SCARD_E_UNEXPECTED, "
                         "cardmod.CardGetFileInfo('', 'cardcf') == E.SCARD_E_UNEXPECTED, "
                         "cardmod.CardWriteFile('', 'cardcf', 0, '') == E.SCARD_E_UNEXPECTED, "
                         "cardmod.CardQueryKeySizes(1, 0) == E.SCARD_E_UNEXPECTED, "
                         "cardmod.SignData(0, 'x', 2, 0, 0) == E.SCARD_E_NO_KEY_CONTAINER, "
                         "cardmod.RSADecrypt(0, 'x', 1) == E.SCARD_E_NO_KEY_CONTAINER, "
                         "cardmod.CardDeleteContainer(0, 0) == E.SCARD_E_NO_KEY_CONTAINER, "
                         "cardmod.CardCreateContainer(0, 0, 1, 1024) == "
                         "E.SCARD_W_SECURITY_VIOLATION, "
                         "cardmod.CardGetContainerInfo(0, 0) == E.SCARD_E_NO_KEY_CONTAINER, "
                         "cardmod.CardDeauthenticate('user', 0), cardmod.finalize()",
                         "true,true,true,true,true,true,true,true,true,true,0,0"},
                        {"return cardmod._delete_by_id({})", "error: needs an attribute"},
                        {"return cardmod._set_new_id({})", "error: needs an attribute"}});
}

// The containers of the model card and the files built from them.
TEST_F(CardModule, ContainersAndFiles) {
    start();
    // A modulus of 128 bytes is a 1024-bit key. Exactly one of the four containers, CNS0, is the
    // default.
    EXPECT_EQ(run("local out = {} for i, c in ipairs(cardmod.state.containers) do "
                  "out[i] = c.name .. '/' .. tostring(c.default) .. '/' .. #c.modulus end "
                  "return table.concat(out, ' ')"),
              "CNS0/true/128 DS0/false/128 DS1/false/128 DS2/false/128");
    // The container map, read by python3 on its own terms.
    const std::string cmap = saved("cardmod.CardReadFile('mscp', 'cmapfile', 0)", "cmapfile");
    // A record has 86 bytes: 80 of UTF-16 name filled with zeros, two single bytes and two 16-bit
    // key sizes, low byte first. The flags byte is 3 for the default container and 1 for the
    // others. Four records make the 344 bytes that CardGetFileInfo reports further down.
    EXPECT_EQ(
        peerkit::runOk({"python3", "-c",
                        "import struct, sys\n"
                        "d = open(sys.argv[1], 'rb').read()\n"
                        "assert len(d) % 86 == 0\n"
                        "for i in range(0, len(d), 86):\n"
                        "    name = d[i:i + 80].decode('utf-16-le').rstrip('\\0')\n"
                        "    flags, zero, sig, kx = struct.unpack('<BBHH', d[i + 80:i + 86])\n"
                        "    print(name, flags, zero, sig, kx)\n",
                        cmap}),
        "CNS0 3 0 1024 1024\nDS0 1 0 1024 1024\nDS1 1 0 1024 1024\nDS2 1 0 1024 1024\n");
    // The certificate files are the model's certificates.
    peerkit::runOk({"cmp", saved("cardmod.CardReadFile('mscp', 'ksc00')", "ksc00"),
                    (dir_ / "cns0.der").string()});
    // Upper case must work as well as lower case. The digits are the container's index from 0, so
    // 01 is DS0.
    peerkit::runOk({"cmp", saved("cardmod.CardReadFile('MSCP', 'KXC01')", "kxc01"),
                    (dir_ / "ds0.der").string()});
    // start() cleared the log after the initialisation, so an empty one means that the reads above
    // were answered from memory.
    EXPECT_TRUE(card_->commands().empty()) << "certificates are kept from the start";
    // The refused names sit at the edges: ksc04 is one past the last container and ksc0 has one
    // digit too few. The content of cardapps is "mscp" and four zero bytes; with the "0," in front
    // the expected text is 10 characters long.
    ExpectResults(
        *lua_,
        {
            {"return cardmod.CardReadFile('', 'cardid')", std::string("0,") + kSerial},
            {"return cardmod.CardReadFile('', 'cardapps')", std::string("0,mscp\0\0\0\0", 10)},
            {"return cardmod.CardReadFile('', 'nothing') == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardReadFile('other', 'cardid') == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardReadFile('mscp', 'ksc04') == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardReadFile('mscp', 'ksc0') == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardReadFile('mscp', 'other') == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"local s, names = cardmod.CardEnumFiles('', 0) return s, table.concat(names, ' ')",
             "0,cardid cardapps cardcf"},
            {"local s, names = cardmod.CardEnumFiles('mscp', 0) return s, table.concat(names, ' ')",
             "0,cmapfile ksc00 kxc00 ksc01 kxc01 ksc02 kxc02 ksc03 kxc03"},
            {"return cardmod.CardEnumFiles('x', 0) == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardGetFileInfo('mscp', 'cmapfile', 0)", "0,344,1"},
            {"return cardmod.CardGetFileInfo('', 'cardid', 0)", "0,16,1"},
            {"return cardmod.CardGetFileInfo('', 'x', 0) == S.SCARD_E_FILE_NOT_FOUND", "true"},
            {"return cardmod.CardQueryKeySizes(1, 0)", "0,1024,1024,0"},
            {"local s, m, e = cardmod.CardGetContainerInfo(1, 0) return s, #m, hex(e)",
             "0,128,010001"},
            {"return cardmod.CardGetContainerInfo(4, 0) == S.SCARD_E_NO_KEY_CONTAINER", "true"},
        });
    // Nothing is created or deleted; the answers say which names the module knows.
    struct FileCase {
        // create and remove hold the end of a status name; the loop puts "S.SCARD_" before them.
        const char* dir;
        const char* name;
        const char* create;
        const char* remove;
    };
    // ksc07 succeeds although the card has four containers: here the form of the name decides, not
    // the existence of the container. An unknown folder is told apart from an unknown file in a
    // known one.
    for (const auto& c : std::vector<FileCase>{
             {"", "cardcf", "S_SUCCESS", "S_SUCCESS"},
             {"mscp", "cmapfile", "S_SUCCESS", "S_SUCCESS"},
             {"mscp", "ksc07", "S_SUCCESS", "S_SUCCESS"},
             {"MSCP", "KXC00", "S_SUCCESS", "S_SUCCESS"},
             {"", "cardid", "E_UNEXPECTED", "E_FILE_NOT_FOUND"},
             {"mscp", "other", "E_UNEXPECTED", "E_FILE_NOT_FOUND"},
             {"other", "cmapfile", "E_DIR_NOT_FOUND", "E_DIR_NOT_FOUND"},
         }) {
        // Both answers come from one chunk, creation first; "true,true" means that each equals the
        // status the case names.
        EXPECT_EQ(run(std::string("return cardmod.CardCreateFile('") + c.dir + "', '" + c.name +
                      "', 0, 0) == S.SCARD_" + c.create + ", cardmod.CardDeleteFile('" + c.dir +
                      "', '" + c.name + "', 0, 0) == S.SCARD_" + c.remove),
                  "true,true")
            << c.dir << "/" << c.name;
    }
    // Each write of the cache file makes its freshness fields grow by 2.
    EXPECT_EQ(run("local function fields() local _, f = cardmod.CardReadFile('', 'cardcf') "
                  "return f:byte(1), f:byte(2), f:byte(3) + 256 * f:byte(4), "
                  "f:sub(3, 4) == f:sub(5, 6) and f:sub(3, 4) == f:sub(7, 8), #f end "
                  "local v, p, before = fields() "
                  "cardmod.CardWriteFile('', 'cardcf', 0, 'ignored') "
                  "cardmod.CardWriteFile('', 'CARDCF', 0, 'ignored') "
                  "local v2, p2, after, same, size = fields() "
                  "return v, p, (after - before) % 65536, same, size"),
              "1,1,4,true,8");
    // Unlike creation, a write needs the container to exist: ksc09 has the right form and is still
    // refused. cardid can be read but not written.
    EXPECT_EQ(run("return cardmod.CardWriteFile('', 'cardid', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND, "
                  "cardmod.CardWriteFile('x', 'cmapfile', 0, 'x') == S.SCARD_E_DIR_NOT_FOUND, "
                  "cardmod.CardWriteFile('mscp', 'x', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND, "
                  "cardmod.CardWriteFile('mscp', 'ksc09', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND"),
              "true,true,true,true");
    // The caller's handle outlives the module.
    EXPECT_EQ(run("return cardmod.finalize(), H:status() ~= nil, cardmod.state.containers"),
              "0,true,nil");
}

// Follows the tries of the user PIN through wrong, right and blocked, reading the card's own
// counters between the steps. The DS PIN's counter must stay at 3 throughout.
TEST_F(CardModule, PinsAsCardStatuses) {
    start();
    ExpectResults(*lua_, {
                             {"return cardmod.CardAuthenticatePin('guest', '12345678') == "
                              "S.SCARD_E_INVALID_PARAMETER",
                              "true"},
                             {"return cardmod.CardAuthenticatePin('user', '1111') == "
                              "S.SCARD_W_WRONG_CHV",
                              "true"},
                         });
    // One try is gone, for '1111'. The unknown user 'guest' was refused without spending one.
    EXPECT_EQ(counters(), "pin1 2 pin2 3");
    // A right PIN is kept in the module's state for later key logins, together with the user type.
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678'), "
                  "cardmod.state.userType, cardmod.state.pin == '12345678'"),
              "0,1,true");
    // The successful login gave the card back its full number of tries.
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // Logging out must forget the kept PIN as well as the user type.
    EXPECT_EQ(run("return cardmod.CardDeauthenticate('user', 0), cardmod.state.userType, "
                  "cardmod.state.pin"),
              "0,nil,nil");
    // The tries go 3, 2, 1, 0: the third wrong PIN already answers blocked, and from then on the
    // right PIN is refused too.
    EXPECT_EQ(run("local a = cardmod.CardAuthenticatePin('user', '1') "
                  "local b = cardmod.CardAuthenticatePin('user', '2') "
                  "local c = cardmod.CardAuthenticatePin('user', '3') "
                  "local d = cardmod.CardAuthenticatePin('user', '12345678') "
                  "return a == S.SCARD_W_WRONG_CHV, b == S.SCARD_W_WRONG_CHV, "
                  "c == S.SCARD_W_CHV_BLOCKED, d == S.SCARD_W_CHV_BLOCKED"),
              "true,true,true,true");
    EXPECT_EQ(counters(), "pin1 0 pin2 3");
}

// Signatures of the CNS key with and without the module's own padding, judged by openssl; data
// that would leave fewer than eight FF bytes are refused before the card.
TEST_F(CardModule, SignDataAndDecrypt) {
    start();
    const std::string file = dir_.file("document");
    peerkit::writeFile(file, "a document to sign\n");
    // A Lua global, so the chunks can pass the binary DigestInfo by name and need not quote its
    // bytes.
    lua_->set("DI", DigestInfo(file));
    // Before the login the module answers with a security status and not with a signature.
    EXPECT_EQ(run("return cardmod.SignData(0, DI, 2, 0, 0) == S.SCARD_W_SECURITY_VIOLATION"),
              "true");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    const std::string pub = publicKey("cns0");
    // Either flag must give a signature that openssl accepts for the same DigestInfo.
    for (int flags : {0, 1}) {
        const std::string sig =
            saved("cardmod.SignData(0, DI, 2, " + std::to_string(flags) + ", 0)",
                  "sig" + std::to_string(flags));
        EXPECT_NE(
            peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, file})
                .find("Verified OK"),
            std::string::npos)
            << flags;
    }
    // 35 bytes for the 1024-bit key: 00 01, 90 FF bytes, 00, the data.
    lua_->set("D35", std::string(35, 'z'));
    // Signs data that is no DigestInfo, which openssl dgst could not verify; the raw block is
    // looked at instead.
    const std::string sig35 = saved("cardmod.SignData(0, D35, 2, 1, 0)", "sig35");
    // Without a padding mode openssl returns the whole block: 2 + 90 + 1 + 35 = 128 bytes. The 90
    // FF bytes are the 180 digits f.
    EXPECT_EQ(
        peerkit::hex(peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                                     pub, "-pkeyopt", "rsa_padding_mode:none", "-in", sig35})),
        "0001" + std::string(180, 'f') + "00" + peerkit::hex(std::string(35, 'z')));
    // Cleared so that the check after the refusals sees nothing of the signatures before.
    card_->clearLog();
    // One byte too many: 128 - 3 - 118 leaves 7 bytes for the filler, where 117 bytes of data
    // would leave the required 8.
    lua_->set("D118", std::string(118, 'z'));
    EXPECT_EQ(run("return cardmod.SignData(0, D118, 2, 1, 0) == S.SCARD_E_INVALID_PARAMETER, "
                  "cardmod.SignData(0, D118, 2, 3, 0) == S.SCARD_E_INVALID_PARAMETER, "
                  "cardmod.SignData(7, DI, 2, 0, 0) == S.SCARD_E_NO_KEY_CONTAINER, "
                  "cardmod.RSADecrypt(7, DI, 1) == S.SCARD_E_NO_KEY_CONTAINER"),
              "true,true,true,true");
    // No refusal reached the card, neither those for the length or the flags nor those for the
    // unknown container 7.
    EXPECT_TRUE(card_->commands().empty());
    // Decryption: the text back, padded again to the key's length.
    const std::string text = dir_.file("text"), secret = dir_.file("secret");
    // Written without a line end, so the plain text has exactly 8 bytes.
    peerkit::writeFile(text, "the text");
    peerkit::runOk(
        {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", text, "-out", secret});
    lua_->set("SECRET", peerkit::readFile<std::string>(secret));
    // The block is 00 02, 117 filler bytes, 00 and the 8 bytes of text, together 128. openssl pads
    // with random bytes when it encrypts, so a filler of FF alone shows that the module built this
    // block anew.
    EXPECT_EQ(run("local s, block = cardmod.RSADecrypt(0, SECRET, 1) return s, hex(block)"),
              "0,0002" + std::string(2 * 117, 'f') + "00" + peerkit::hex("the text"));
    // The same ciphertext is refused after the logout, so the earlier login does not linger.
    EXPECT_EQ(run("cardmod.CardDeauthenticate('user', 0) "
                  "return cardmod.RSADecrypt(0, SECRET, 1) == S.SCARD_W_SECURITY_VIOLATION"),
              "true");
}

// A DS key asks for its own login: the user PIN once, and when the card refuses it as DS PIN it
// is forgotten, never sent again. A PUK is never kept.
TEST_F(CardModule, KeyLoginSpendsOneTryAtMost) {
    // With this setting the DS PIN does not count as the user PIN, and the model's DS PIN differs
    // from the user PIN given below.
    start({}, "dspiniscnspin=false\n");
    lua_->set("DI", std::string(35, 'd'));
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    // Container 1 is DS0. The kept user PIN is tried as its DS PIN, the card refuses it, and the
    // module must drop it from its state.
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_W_WRONG_CHV, "
                  "cardmod.state.pin"),
              "true,nil");
    // The user PIN has all its tries and the DS PIN lost exactly one.
    EXPECT_EQ(counters(), "pin1 3 pin2 2");
    // With no PIN kept, the module has nothing to send and answers with another status than for a
    // wrong PIN.
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_E_UNEXPECTED"), "true");
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_E_UNEXPECTED"), "true");
    // The counter has not moved since the first attempt. Had the two repeats sent the PIN again,
    // pin2 would now be blocked.
    EXPECT_EQ(counters(), "pin1 3 pin2 2");
    // The PUK is accepted as a login but not stored, so the key login that follows has no PIN to
    // try.
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('admin', '11223344'), cardmod.state.pin, "
                  "cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_W_SECURITY_VIOLATION"),
              "0,nil,true");
}

// The counterpart of the test before: both PINs have the same value, so the key login with the
// kept user PIN succeeds.
TEST_F(CardModule, KeyLoginWithTheUserPin) {
    start({"--pin2", "12345678"}, "dspiniscnspin=false\n");
    const std::string file = dir_.file("document");
    peerkit::writeFile(file, "signed by a DS key\n");
    lua_->set("DI", DigestInfo(file));
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    // Signing twice shows that the PIN survives a successful key login and serves the next
    // signature too.
    for (const char* name : {"sig1", "sig2"}) {
        const std::string sig = saved("cardmod.SignData(1, DI, 2, 0, 0)", name);
        EXPECT_NE(peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", publicKey("ds0"),
                                  "-signature", sig, file})
                      .find("Verified OK"),
                  std::string::npos);
    }
    // No try was lost on either PIN.
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // A trusted notifier hears of the signature with the container's certificate.
    EXPECT_EQ(run("notify = {addcert = function(r, c) SEEN = r .. ' ' .. #c end} "
                  "local s = cardmod.SignData(1, DI, 2, 0, 0) notify = nil return s, SEEN"),
              "0," + std::string(pcsclab::kReader) + " " +
                  std::to_string(peerkit::readFile<std::string>(dir_ / "ds0.der").size()));
}

// Neither the PINs of logins and key logins nor a decrypted text reach the trace log.
TEST_F(CardModule, TraceHoldsNoPinsNorTexts) {
    // The two PINs are equal, so the key login of the DS container succeeds, and their value can
    // be searched for in the trace.
    start({"--pin1", "49175301", "--pin2", "49175301"}, "dspiniscnspin=false\n");
    const std::string text = dir_.file("text"), secret = dir_.file("secret");
    peerkit::writeFile(text, "a secret text");
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicKey("cns0"), "-in",
                    text, "-out", secret});
    lua_->set("SECRET", peerkit::readFile<std::string>(secret));
    // The fixture's Lua state ends here. The child builds its own, and so gets the configuration
    // path and the ciphertext set again.
    lua_.reset();
    const std::string conf = (dir_ / "module").string();
    // The chunk passes through each place where a secret could reach the log: a wrong PIN, the
    // right one, the key login behind the DS signature, and a decryption. It must also succeed, so
    // the trace belongs to complete operations; the last 13 characters of the block are the plain
    // text.
    const std::string trace = TraceOfChild([&] {
        ProgramState lua;
        lua.set("MODULE", conf);
        lua.set("SECRET", peerkit::readFile<std::string>(secret));
        return lua.run(
                   "modules.modulepath = function() return MODULE end "
                   "local X = pcsc.establishcontext() local H = X:connect('" +
                   std::string(pcsclab::kReader) +
                   "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) require('cardmod') "
                   "local a = cardmod.initialize(X, H) "
                   "local b = cardmod.CardAuthenticatePin('user', '24682468') "
                   "local c = cardmod.CardAuthenticatePin('user', '49175301') "
                   "local d = cardmod.SignData(1, string.rep('d', 35), 2, 0, 0) "
                   "local e, block = cardmod.RSADecrypt(0, SECRET, 1) "
                   "return a, b == cardmod.SCARD_W_WRONG_CHV, c, d, e, "
                   "block:sub(-13)") == "0,true,0,0,0,a secret text";
    });
    // Proves that the trace was recorded and holds the card traffic. On an empty trace the
    // searches below would pass without showing anything.
    EXPECT_NE(trace.find("sm_transmit(): sending SM apdu"), std::string::npos);
    for (std::string word : {"49175301", "24682468", "a secret text"}) {
        // Each secret is searched for as plain text and as hex digits in lower and upper case,
        // since a dump of bytes would show it as digits.
        std::string digits = peerkit::hex(word), upper = digits;
        for (auto& c : upper)
            c = char(std::toupper(c));
        for (const auto& form : {word, digits, upper})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

// Writes on a card without an object store: a new container's key has nowhere to go and is
// refused before anything changes on the card; the index and login rules come first. Deleting a
// container and writing a certificate reach the card.
TEST_F(CardModule, WritesOnACardWithoutObjectStore) {
    start();
    // Index 4 is the next free one, so the refusal comes from the missing login and not from the
    // index.
    EXPECT_EQ(run("return cardmod.CardCreateContainer(4, 0, 1, 1024) == "
                  "S.SCARD_W_SECURITY_VIOLATION"),
              "true");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    card_->clearLog();
    // Containers 0 to 3 exist. Index 5 would leave a gap and index 2 is taken, so both fail by the
    // index rule; 4 is right and fails because the key cannot be stored.
    EXPECT_EQ(
        run("return cardmod.CardCreateContainer(5, 0, 1, 1024) == S.SCARD_E_NO_KEY_CONTAINER, "
            "cardmod.CardCreateContainer(2, 0, 1, 1024) == S.SCARD_E_NO_KEY_CONTAINER, "
            "cardmod.CardCreateContainer(4, 0, 1, 1024) == S.SCARD_E_UNEXPECTED"),
        "true,true,true");
    // The log holds commands as hex text, so characters 2 and 3 are the second byte of the
    // command, its instruction. None of these instructions may occur after the three refusals.
    for (const auto& command : card_->commands())
        for (const char* write : {"e0", "e4", "46", "d6", "dc", "e2"})
            EXPECT_NE(command.substr(2, 2), write) << command;
    // The token class deletes objects: the container's key goes from the card.
    EXPECT_EQ(run("return cardmod.CardDeleteContainer(1, 0), cardmod.state.containers[2].deleted"),
              "0,true");
    // The refusal checks above forbade e4; here it must occur, which shows that the deletion was
    // carried out on the card. The container stays in the list, marked as deleted: position 2 in
    // Lua is index 1 for the entry points.
    const auto commands = card_->commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.substr(2, 2) == "e4"; }));
    // Without this the commands of the deletion would mix with those of the certificate writes.
    card_->clearLog();
    // A certificate write parses first: bad data leave the card's certificate where it is.
    EXPECT_EQ(run("return cardmod.CardWriteFile('mscp', 'ksc00', 0, 'not a certificate') == "
                  "S.SCARD_E_UNEXPECTED"),
              "true");
    lua_->set("DER", peerkit::readFile<std::string>(dir_ / "ds1.der"));
    // Looks at the failed write: no d6 command may have been sent for data that are no
    // certificate.
    for (const auto& command : card_->commands())
        EXPECT_NE(command.substr(2, 2), "d6") << command;
    // The certificate of DS1 goes into container 0. The copy kept in memory must change together
    // with the card, as reads are answered from it.
    EXPECT_EQ(run("return cardmod.CardWriteFile('mscp', 'ksc00', 0, DER), "
                  "cardmod.state.containers[1].cert == DER"),
              "0,true");
    // The good certificate does cause the d6 command that the bad data did not.
    const auto written = card_->commands();
    EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                            [](const std::string& c) { return c.substr(2, 2) == "d6"; }));
    // A container map naming one more container makes a deleted placeholder of it.
    EXPECT_EQ(run("local _, map = cardmod.CardReadFile('mscp', 'cmapfile') "
                  "local name = cardmod._unicodize('fresh') "
                  "map = map .. name .. string.rep('\\0', 80 - #name) .. '\\1\\0\\0\\4\\0\\4' "
                  "local s = cardmod.CardWriteFile('mscp', 'cmapfile', 0, map) "
                  "local _, after = cardmod.CardReadFile('mscp', 'cmapfile') "
                  "local c = cardmod.state.containers[5] "
                  "return s, #after, after:byte(5 * 86 - 5), c.name, c.id, c.deleted, "
                  "cardmod.CardCreateContainer(4, 0, 1, 1024) == S.SCARD_E_UNEXPECTED"),
              "0,430,0,fresh,fresh,true,true");
}

// A PEM public key made by python3 from a big-endian modulus and exponent given as hex.
std::string PublicKeyPem(const std::string& folder, const std::string& numbers) {
    // The file name is fixed, so each call overwrites the key of the call before; use the result
    // before making the next one.
    const std::string pem = folder + "/container.pub.pem";
    // numbers is "modulus,exponent" in hex. The key file is built by the Python cryptography
    // package, without the module's help.
    peerkit::runOk({"/usr/bin/python3", "-c",
                    "import sys\n"
                    "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                    "from cryptography.hazmat.primitives import serialization as s\n"
                    "n, e = (int(x, 16) for x in sys.argv[1].split(','))\n"
                    "k = rsa.RSAPublicNumbers(e, n).public_key()\n"
                    "open(sys.argv[2], 'wb').write(k.public_bytes(s.Encoding.PEM, "
                    "s.PublicFormat.SubjectPublicKeyInfo))\n",
                    numbers, pem});
    return pem;
}

// On a card with a Full-P11 store, a new container's key is generated on the card, or imported
// from an openssl key; each signs and openssl verifies.
TEST_F(CardModule, ContainersCreatedOnTheCardSign) {
    // This argument turns the model into the card with a store that the test needs; without it the
    // creation of index 4 fails, as in the test before.
    start({"--p11-info", std::string(128, '0')});
    const std::string file = dir_.file("document");
    peerkit::writeFile(file, "a document to sign\n");
    lua_->set("DI", DigestInfo(file));
    const std::string pem = dir_.file("imported.pem");
    peerkit::runOk({"openssl", "genrsa", "-out", pem, "1024"});
    // Prints the eight numbers one to a line as whole bytes, so each has an even number of digits
    // and can go straight through unhex. Their order must match the fields of KEY below.
    const std::string numbers = peerkit::runOk(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from cryptography.hazmat.primitives.serialization import load_pem_private_key\n"
         "k = load_pem_private_key(open(sys.argv[1], 'rb').read(), None).private_numbers()\n"
         "p = k.public_numbers\n"
         "for v in (p.n, p.e, k.d, k.p, k.q, k.dmp1, k.dmq1, k.iqmp):\n"
         "    print(v.to_bytes((v.bit_length() + 7) // 8, 'big').hex())\n",
         pem});
    lua_->set("NUMBERS", numbers);
    // An assertion, because without the login no container can be created and the rest would fail
    // for that reason alone.
    ASSERT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    // The order is part of the test: the card starts with containers 0 to 3, so 4 must exist
    // before 5 is allowed. Without KEY the card generates the pair; with KEY it receives the one
    // from openssl.
    const struct {
        int index;
        std::string create;
    } cases[] = {
        {4, "cardmod.CardCreateContainer(4, 0, 1, 1024)"},
        {5, "cardmod.CardCreateContainer(5, 0, 1, 1024, KEY)"},
    };
    // The words of NUMBERS become the fields by position. The result 8 shows that no number is
    // missing or split.
    EXPECT_EQ(run("local v = {} for h in NUMBERS:gmatch('%x+') do v[#v + 1] = unhex(h) end "
                  "KEY = {modulus = v[1], publicExponent = v[2], privateExponent = v[3], "
                  "prime1 = v[4], prime2 = v[5], exponent1 = v[6], exponent2 = v[7], "
                  "coefficient = v[8]} return #v"),
              "8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        const std::string index = std::to_string(c.index);
        ASSERT_EQ(run("return " + c.create), "0");
        // The entry points count containers from 0 and the Lua list from 1, hence the added one.
        // The modulus and exponent come joined by a comma, as PublicKeyPem expects them.
        const std::string key =
            run("local c = cardmod.state.containers[" + std::to_string(c.index + 1) +
                "] return hex(c.modulus) .. ',' .. hex(c.pubexp)");
        // The files are called sig4 and sig5; the last check reads sig5 again.
        const std::string sig =
            saved("cardmod.SignData(" + index + ", DI, 2, 0, 0)", "sig" + index);
        EXPECT_NE(peerkit::runOk({"openssl", "dgst", "-sha256", "-verify",
                                  PublicKeyPem(dir_.path().string(), key), "-signature", sig, file})
                      .find("Verified OK"),
                  std::string::npos);
    }
    // The loop took the public key from the module's own state. This check uses the key file that
    // openssl made, so it shows that the imported key itself has signed.
    peerkit::runOk({"openssl", "rsa", "-in", pem, "-pubout", "-out", dir_.file("openssl.pub")});
    EXPECT_NE(peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", dir_.file("openssl.pub"),
                              "-signature", dir_.file("sig5"), file})
                  .find("Verified OK"),
              std::string::npos);
}

// The program's in-memory object store as the token, with key-pair generation and a switch that
// makes certificate creation fail: the container rules and the writes the card's token class
// cannot do yet. Certificates and keys are made by openssl and python3 at test time.
class CardModuleOnAStore : public ::testing::Test {
protected:
    // Runs before each test, so each starts with fresh certificates, a fresh key and an empty
    // store. First openssl makes the certificates, then python3 the key, and last a chunk builds
    // the store and the Lua helpers that the tests call.
    void SetUp() override {
        const auto file = [&](const char* name) { return dir_.file(name); };
        // Issued by itself: this certificate is both the CA of the others and the self-signed
        // case, CERT_SELF.
        peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                        file("ca.key"), "-subj", "/CN=Test CA", "-days", "2", "-out",
                        file("ca.pem")});
        peerkit::runOk(
            {"openssl", "x509", "-in", file("ca.pem"), "-outform", "DER", "-out", file("ca.der")});
        // Two certificates signed by the CA, so issuer and subject differ and the rule for
        // self-signed ones does not touch them. The serial number 7 is looked for again in the
        // last test.
        for (const char* leaf : {"a", "b"}) {
            const std::string base = dir_.file(leaf);
            peerkit::runOk({"openssl", "req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout",
                            base + ".key", "-subj", std::string("/CN=") + leaf, "-out",
                            base + ".csr"});
            peerkit::runOk({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", file("ca.pem"),
                            "-CAkey", file("ca.key"), "-set_serial", "7", "-days", "2", "-outform",
                            "DER", "-out", base + ".der"});
            lua_.set((std::string("CERT_") + leaf).c_str(),
                     peerkit::readFile<std::string>(base + ".der"));
        }
        lua_.set("CERT_SELF", peerkit::readFile<std::string>(file("ca.der")));
        // An RSA key's components, big-endian, as python3-cryptography gives them.
        const std::string components = peerkit::runOk(
            {"python3", "-c",
             "from cryptography.hazmat.primitives.asymmetric import rsa\n"
             "k = rsa.generate_private_key(65537, 1024)\n"
             "n = k.private_numbers()\n"
             "for v in (n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q, n.dmp1, n.dmq1,"
             " n.iqmp):\n"
             "    print('%x' % v)\n"});
        // '%x' writes no leading zero, so the exponent 65537 arrives as the five digits 10001; the
        // chunk puts a 0 before a word of odd length to get whole bytes.
        lua_.set("KEY_HEX", components);
        // STORE inherits from the token-session class and overrides two methods. create_object
        // refuses one certificate, the value of FAIL_CERT, and generate_key_pair makes no new key:
        // it stores KEY's modulus in both objects and notes the mechanism and size in GENERATED.
        // load() sets the module's state by hand in place of cardmod.initialize. names() marks the
        // default container with * and a deleted one with -, and count() counts the objects with
        // an id.
        EXPECT_EQ(
            lua_.run("require('cardmod') S = cardmod.scard_errors "
                     "local T = require('token-session') "
                     "local class = setmetatable({}, {__index = T}) "
                     "function class:create_object(t) "
                     "  if FAIL_CERT and t[CKA.VALUE] == FAIL_CERT then "
                     "    return CKR.DEVICE_MEMORY end "
                     "  return T.create_object(self, t) end "
                     "function class:generate_key_pair(m, pub, priv) "
                     "  GENERATED = {m.mechanism, pub[CKA.MODULUS_BITS]} "
                     "  pub[CKA.MODULUS], priv[CKA.MODULUS] = KEY.modulus, KEY.modulus "
                     "  local _, hp = T.create_object(self, pub) "
                     "  local _, hq = T.create_object(self, priv) return CKR.OK, hp, hq end "
                     "STORE = setmetatable({mechanisms = {}}, {__index = class}) "
                     "KEY = {} local fields = {'modulus', 'publicExponent', 'privateExponent', "
                     "'prime1', 'prime2', 'exponent1', 'exponent2', 'coefficient'} local i = 1 "
                     "for h in KEY_HEX:gmatch('%x+') do if #h % 2 == 1 then h = '0' .. h end "
                     "KEY[fields[i]] = unhex(h) i = i + 1 end "
                     "function object(class, id, extra) local t = {[CKA.CLASS] = "
                     "eCK.OBJECT_CLASS(class), [CKA.TOKEN] = eCK.BBOOL(true), [CKA.ID] = id} "
                     "for k, v in pairs(extra or {}) do t[k] = v end "
                     "return select(2, STORE:create_object(t)) end "
                     "function cert(id, der) return object(CKO.CERTIFICATE, id, "
                     "{[CKA.VALUE] = der, [CKA.PRIVATE] = eCK.BBOOL(false)}) end "
                     "function pubkey(id) return object(CKO.PUBLIC_KEY, id, {[CKA.MODULUS] = "
                     "KEY.modulus, [CKA.PUBLIC_EXPONENT] = KEY.publicExponent, "
                     "[CKA.PRIVATE] = eCK.BBOOL(false)}) end "
                     "function load(cfg) cardmod.state.cfg = cfg or {} "
                     "cardmod.state.initialized = true "
                     "cardmod.state.slot = {token = STORE, reader_name = 'stand-in'} "
                     "cardmod._load_containers(STORE) end "
                     "function names() local out = {} for i, c in "
                     "ipairs(cardmod.state.containers) do out[i] = c.name .. "
                     "(c.default and '*' or '') .. (c.deleted and '-' or '') end "
                     "return table.concat(out, ' ') end "
                     "function count(id, class) return #cardmod._find_by_id(STORE, id, class, nil, "
                     "nil, true) end "
                     "return #KEY.modulus"),
            "128");
    }

    // A new folder and a new Lua state for each test, as GoogleTest builds the fixture anew.
    peerkit::TempDir dir_;
    ProgramState lua_;
};

TEST_F(CardModuleOnAStore, ContainersAndTheirDefault) {
    // The steps share one store and build on each other. The name cases show the cut at 38
    // characters: 37 x and the escape %01 would be 40, the cut leaves a lone %, and 37 remain; 36
    // y and %01 would be 39, the cut leaves %0, and 36 remain. LONE comes last although its key
    // was stored before those certificates, because containers with a certificate go first.
    ExpectResults(
        lua_,
        {
            // Certificates first, in object order; a self-signed one only with a key beside it
            // or the setting; public keys without a certificate make containers of their own.
            {"cert('DS0', CERT_a) cert('CNS0', CERT_b) cert('SELF', CERT_SELF) "
             "pubkey('LONE') cert('BAD', 'not a certificate') load() return names()",
             "DS0 CNS0* LONE"},
            {"load({fastread = 'true'}) return names()", "DS0 CNS0*"},
            {"STORE.slow_card = nil load({cspallowselfsigned = 'true'}) return names()",
             "DS0 CNS0* SELF LONE"},
            {"pubkey('SELF') load() return names()", "DS0 CNS0* SELF LONE"},
            // The default container's data object names it, also with a trailing zero byte.
            {"object(CKO.DATA, nil, {[CKA.LABEL] = 'default_container', [CKA.VALUE] = 'LONE\\0', "
             "[CKA.PRIVATE] = eCK.BBOOL(false)}) load() return names()",
             "DS0 CNS0 SELF LONE*"},
            {"local e = cardmod._find_by_id(STORE, nil, CKO.DATA) STORE:destroy_object(e[1]) "
             "load() return names(), cardmod.state.cardid",
             "DS0 CNS0* SELF LONE,0000000000000001"},
            // Names: the id made ASCII, cut to 38 without a dangling escape.
            {"cert(string.rep('x', 37) .. '\\1', CERT_a) cert(string.rep('y', 36) .. '\\1', "
             "CERT_b) load() return names()",
             "DS0 CNS0* SELF " + std::string(37, 'x') + " " + std::string(36, 'y') + " LONE"},
        });
}

// The counterpart of the CNS0 cases above, where a later container took the default from DS0. Here
// both ids are signature ids, so the first one keeps it.
TEST_F(CardModuleOnAStore, OnlySignatureIdsLeaveTheFirstContainerDefault) {
    EXPECT_EQ(lua_.run("cert('DS0', CERT_a) cert('Sign_Keypair0', CERT_b) load() return names()"),
              "DS0* Sign_Keypair0");
}

TEST_F(CardModuleOnAStore, CreatingContainers) {
    // Each new container takes the next index: 2, then 3, while 5 is refused because 4 would be
    // left out. The imported pair keeps its private parts out of the public object, hence the nil.
    // In the signature case DS0 is already used by a container, so DS1 is the first free id of the
    // three slots.
    ExpectResults(
        lua_,
        {
            {"cert('CNS0', CERT_a) pubkey('CNS0') cert('DS0', CERT_b) pubkey('DS0') load() "
             "cardmod.CardAuthenticatePin('user', '1') return names()",
             "CNS0* DS0"},
            // An imported key-exchange key: random id, key components on the private key.
            {"local s = cardmod.CardCreateContainer(2, 0, 1, 512, KEY) "
             "local c = cardmod.state.containers[3] "
             "local h = cardmod._find_by_id(STORE, c.id, CKO.PRIVATE_KEY, nil, nil, true)[1] "
             "local p = STORE:objects_table()[h] "
             "local q = STORE:objects_table()[cardmod._find_by_id(STORE, c.id, CKO.PUBLIC_KEY)[1]] "
             "return s, #c.id, c.name == require('utility').asciify(c.id), c.created, "
             "p[CKA.LABEL], p[CKA.DECRYPT] == eCK.BBOOL(true), p[CKA.PRIME_2] == KEY.prime2, "
             "p[CKA.COEFFICIENT] == KEY.coefficient, q[CKA.LABEL], q[CKA.MODULUS] == KEY.modulus, "
             "q[CKA.PRIVATE_EXPONENT], cardmod.CardGetContainerInfo(2, 0) == 0",
             "0,8,true,true,CSP priv Key 2,true,true,true,CSP pub Key 2,true,nil,true"},
            // A signature key on a token with DS slots takes the first free DS id, no decryption.
            {"STORE.ds_info = {ds_objects = {o1024 = {1, 2, 3}, o2048 = {}}} "
             "local s = cardmod.CardCreateContainer(3, 0, 2, 1024) "
             "local h = cardmod._find_by_id(STORE, 'DS1', CKO.PRIVATE_KEY, 'DS1', nil, true)[1] "
             "local p = STORE:objects_table()[h] "
             "return s, cardmod.state.containers[4].name, p[CKA.DECRYPT] == eCK.BBOOL(false), "
             "GENERATED[1] == "
             "CKM.RSA_PKCS_KEY_PAIR_GEN, GENERATED[2] == eCK.ULONG(1024), "
             "cardmod.state.containers[4].modulus == KEY.modulus",
             "0,DS1,true,true,true,true"},
            {"return cardmod.CardCreateContainer(5, 0, 1, 2048) == S.SCARD_E_NO_KEY_CONTAINER",
             "true"},
        });
}

// Plays the host's side of container naming: it creates a container, names it by writing the map
// back, deletes it and uses a placeholder.
TEST_F(CardModuleOnAStore, MapRenamesPlaceholdersAndDeletion) {
    // The sizes in record() are the bytes 0 and 4, that is 1024 with the low byte first. The
    // second map would change 'my key' to 'xy key', but a container already renamed keeps its id,
    // so both key objects are still found. A deleted container keeps its place, so later indexes
    // do not shift: the map still has 3 x 86 = 258 bytes, with flags of 0 at 86 + 81 and 172 + 81.
    ExpectResults(
        lua_,
        {
            {"cert('CNS0', CERT_a) pubkey('CNS0') load() cardmod.CardAuthenticatePin('user', '1') "
             "return cardmod.CardCreateContainer(1, 0, 1, 1024, KEY)",
             "0"},
            // The host names the container it made: every object of it takes the new id.
            {"local old = cardmod.state.containers[2].id "
             "local function record(n, f) local u = cardmod._unicodize(n) "
             "return u .. string.rep('\\0', 80 - #u) .. string.char(f, 0, 0, 4, 0, 4) end "
             "MAP = record('CNS0', 3) .. record('my key', 1) .. record('spare', 0) "
             "local s = cardmod.CardWriteFile('mscp', 'cmapfile', 0, MAP) "
             "return s, count(old), count('my key'), names()",
             "0,0,2,CNS0* my key spare-"},
            {"cardmod.CardWriteFile('mscp', 'cmapfile', 0, MAP:gsub('m%zy', 'x\\0y')) "
             "return count('my key'), cardmod.state.containers[2].renamed",
             "2,true"},
            // Deleting destroys every object of the container; its index can be used again.
            {"return cardmod.CardDeleteContainer(1, 0), count('my key'), names(), "
             "cardmod.CardDeleteContainer(1, 0) == S.SCARD_E_NO_KEY_CONTAINER, "
             "cardmod.CardGetContainerInfo(1, 0) == S.SCARD_E_NO_KEY_CONTAINER",
             "0,0,CNS0* my key- spare-,true,true"},
            {"local _, map = cardmod.CardReadFile('mscp', 'cmapfile') "
             "return #map, map:byte(86 + 81), map:byte(86 + 83), map:byte(172 + 81)",
             "258,0,0,0"},
            {"return cardmod.CardCreateContainer(2, 0, 1, 1024, KEY), count('spare'), "
             "cardmod.state.containers[3].name",
             "0,2,spare"},
        });
}

// A certificate file write replaces the container's certificate; when the new certificate cannot
// be made, the old one is written back.
TEST_F(CardModuleOnAStore, CertificateWriteKeepsTheOldOneOnFailure) {
    // FAIL_CERT refuses CERT_b alone, so CERT_a can be written back after the failure, and one
    // certificate remains. The kept copy is then cleared before the write that succeeds, so the
    // final read must return the new certificate. The serial number 7 is stored in its DER form:
    // tag 2, length 1, value 7. The last step writes to a container that had just a public key;
    // its id is not printable, and the label is made from the index.
    ExpectResults(
        lua_,
        {
            {"cert('CNS0', CERT_a) pubkey('CNS0') pubkey('\\1\\2') load() "
             "cardmod.CardAuthenticatePin('user', '1') return names()",
             "CNS0* %01%02"},
            {"FAIL_CERT = CERT_b "
             "return cardmod.CardWriteFile('mscp', 'ksc00', 0, CERT_b) == S.SCARD_E_UNEXPECTED, "
             "count('CNS0', CKO.CERTIFICATE), "
             "select(2, STORE:get_attribute_value(cardmod._find_by_id(STORE, 'CNS0', "
             "CKO.CERTIFICATE)[1], CKA.VALUE)) == CERT_a",
             "true,1,true"},
            {"FAIL_CERT = nil cardmod.state.containers[1].cert = nil "
             "local s = cardmod.CardWriteFile('mscp', 'KSC00', 0, CERT_b) "
             "local h = cardmod._find_by_id(STORE, 'CNS0', CKO.CERTIFICATE) "
             "local o = STORE:objects_table()[h[1]] "
             "return s, #h, o[CKA.VALUE] == CERT_b, o[CKA.LABEL], "
             "o[CKA.SERIAL_NUMBER] == '\\2\\1\\7', select(2, "
             "cardmod.CardReadFile('mscp', 'ksc00')) == CERT_b",
             "0,1,true,CNS0,true,true"},
            {"local s = cardmod.CardWriteFile('mscp', 'kxc01', 0, CERT_a) "
             "local o = STORE:objects_table()[cardmod._find_by_id(STORE, '\\1\\2', "
             "CKO.CERTIFICATE)[1]] "
             "local _, files = cardmod.CardEnumFiles('mscp') "
             "return s, o[CKA.LABEL], table.concat(files, ' ')",
             "0,CSP cert 1,cmapfile ksc00 kxc00 ksc01 kxc01"},
        });
}

}  // namespace
