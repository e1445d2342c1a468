// The card-module entry table of the program over pcscd, vsmartcard-vpcd and the card lab's model
// testing/pcsc/cns_card.py, on a PC/SC context and card handle of the test's own: containers and
// the small file system read back by python3 and openssl, PINs, signing and decryption judged by
// openssl, and the refusals of what the token class cannot do yet.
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
const char* kSerial = "1234567890123456";

std::string Unhex(const std::string& digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// The DigestInfo of the SHA-256 digest of a file.
std::string DigestInfo(const std::string& file) {
    return Unhex("3031300d060960864801650304020105000420") +
           peerkit::runOk({"openssl", "dgst", "-sha256", "-binary", file});
}

// The model card on the lab's reader, and a program state in which `cardmod` was initialised with
// the state's own context X and card handle H; the module's configuration file is the test's.
class CardModule : public ::testing::Test {
protected:
    void start(std::vector<std::string> arguments = {}, const std::string& conf = "") {
        arguments.insert(arguments.end(),
                         {"--dump", dir_.path().string(), "--serial", kSerial, "--ds-key",
                          NEXA_SM_KEY, "--pin-per-signature"});
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = arguments;
        card_ = std::make_unique<CardEmulator>(lab_, options);
        peerkit::writeFile(dir_ / "module.conf", conf);
        lua_ = std::make_unique<ProgramState>();
        lua_->set("MODULE", (dir_ / "module").string());
        EXPECT_EQ(run("modules.modulepath = function() return MODULE end "
                      "X = pcsc.establishcontext() H = X:connect('" +
                      std::string(pcsclab::kReader) +
                      "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                      "require('cardmod') S = cardmod.scard_errors "
                      "return cardmod.initialize(X, H)"),
                  "0");
        card_->clearLog();
    }

    std::string run(const std::string& chunk) { return lua_->run(chunk); }

    std::string counters() {
        auto text = peerkit::readFile<std::string>(dir_ / "counters");
        return text.substr(0, text.find('\n'));
    }

    // The public key of a certificate the model dumped ("cns0", "ds0"), as PEM.
    std::string publicKey(const std::string& name) {
        const auto pem = dir_ / (name + ".pub.pem");
        peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                        (dir_ / (name + ".der")).string(), "-pubkey", "-noout", "-out",
                        pem.string()});
        return pem.string();
    }

    // Writes the bytes the chunk returns into a file of the test's folder.
    std::string saved(const std::string& chunk, const std::string& name) {
        const std::string path = dir_.file(name);
        lua_->set("OUT", path);
        EXPECT_EQ(run("local f = io.open(OUT, 'wb') f:write((select(2, " + chunk +
                      "))) f:close() return true"),
                  "true");
        return path;
    }

    PcscLab lab_;
    peerkit::TempDir dir_;
    std::unique_ptr<CardEmulator> card_;
    std::unique_ptr<ProgramState> lua_;
};

// The names every function of the table has, the sixteen entry points without a "_".
TEST(CardModuleTable, SixteenEntryPointsAndWinScardCodes) {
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
        EXPECT_EQ(lua.run(std::string("return cardmod.scard_errors.") + c.name + ", cardmod." +
                          c.name),
                  std::to_string(c.value) + "," + std::to_string(c.value))
            << c.name;
    }
    EXPECT_EQ(lua.run("local n = 0 for _ in pairs(cardmod.scard_errors) do n = n + 1 end return n"),
              "10");
    ExpectResults(lua, {{"return cardmod._unicodize('ab')", std::string("a\0b\0", 4)},
                        {"return cardmod._deunicodize('a\\0b\\0c')", "abc"},
                        {"return cardmod._format_cardcf(1, 1, 0x12345) == "
                         "'\\1\\1\\69\\35\\69\\35\\69\\35'",
                         "true"},
                        {"return cardmod._find_by_id({})", "error: needs an attribute"},
                        {"return cardmod._delete_by_id({})", "error: needs an attribute"},
                        {"return cardmod._set_new_id({})", "error: needs an attribute"}});
}

// The containers of the model card and the files built from them.
TEST_F(CardModule, ContainersAndFiles) {
    start();
    EXPECT_EQ(run("local out = {} for i, c in ipairs(cardmod.state.containers) do "
                  "out[i] = c.name .. '/' .. tostring(c.default) .. '/' .. #c.modulus end "
                  "return table.concat(out, ' ')"),
              "CNS0/true/128 DS0/false/128 DS1/false/128 DS2/false/128");
    // The container map, read by python3 on its own terms.
    const std::string cmap = saved("cardmod.CardReadFile('mscp', 'cmapfile', 0)", "cmapfile");
    EXPECT_EQ(peerkit::runOk({"python3", "-c",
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
    peerkit::runOk({"cmp", saved("cardmod.CardReadFile('MSCP', 'KXC01')", "kxc01"),
                    (dir_ / "ds0.der").string()});
    EXPECT_TRUE(card_->commands().empty()) << "certificates are kept from the start";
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
        const char* dir;
        const char* name;
        const char* create;
        const char* remove;
    };
    for (const auto& c : std::vector<FileCase>{
             {"", "cardcf", "S_SUCCESS", "S_SUCCESS"},
             {"mscp", "cmapfile", "S_SUCCESS", "S_SUCCESS"},
             {"mscp", "ksc07", "S_SUCCESS", "S_SUCCESS"},
             {"MSCP", "KXC00", "S_SUCCESS", "S_SUCCESS"},
             {"", "cardid", "E_UNEXPECTED", "E_FILE_NOT_FOUND"},
             {"mscp", "other", "E_UNEXPECTED", "E_FILE_NOT_FOUND"},
             {"other", "cmapfile", "E_DIR_NOT_FOUND", "E_DIR_NOT_FOUND"},
         }) {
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
    EXPECT_EQ(run("return cardmod.CardWriteFile('', 'cardid', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND, "
                  "cardmod.CardWriteFile('x', 'cmapfile', 0, 'x') == S.SCARD_E_DIR_NOT_FOUND, "
                  "cardmod.CardWriteFile('mscp', 'x', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND, "
                  "cardmod.CardWriteFile('mscp', 'ksc09', 0, 'x') == S.SCARD_E_FILE_NOT_FOUND"),
              "true,true,true,true");
    // The caller's handle outlives the module.
    EXPECT_EQ(run("return cardmod.finalize(), H:status() ~= nil, cardmod.state.containers"),
              "0,true,nil");
}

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
    EXPECT_EQ(counters(), "pin1 2 pin2 3");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678'), "
                  "cardmod.state.userType, cardmod.state.pin == '12345678'"),
              "0,1,true");
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    EXPECT_EQ(run("return cardmod.CardDeauthenticate('user', 0), cardmod.state.userType, "
                  "cardmod.state.pin"),
              "0,nil,nil");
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
    lua_->set("DI", DigestInfo(file));
    EXPECT_EQ(run("return cardmod.SignData(0, DI, 2, 0, 0) == S.SCARD_W_SECURITY_VIOLATION"),
              "true");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    const std::string pub = publicKey("cns0");
    for (int flags : {0, 1}) {
        const std::string sig = saved("cardmod.SignData(0, DI, 2, " + std::to_string(flags) + ", 0)",
                                      "sig" + std::to_string(flags));
        EXPECT_NE(peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig,
                                  file})
                      .find("Verified OK"),
                  std::string::npos)
            << flags;
    }
    // 35 bytes for the 1024-bit key: 00 01, 90 FF bytes, 00, the data.
    lua_->set("D35", std::string(35, 'z'));
    const std::string sig35 = saved("cardmod.SignData(0, D35, 2, 1, 0)", "sig35");
    EXPECT_EQ(peerkit::hex(peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin",
                                           "-inkey", pub, "-pkeyopt", "rsa_padding_mode:none",
                                           "-in", sig35})),
              "0001" + std::string(180, 'f') + "00" + peerkit::hex(std::string(35, 'z')));
    card_->clearLog();
    lua_->set("D118", std::string(118, 'z'));
    EXPECT_EQ(run("return cardmod.SignData(0, D118, 2, 1, 0) == S.SCARD_E_INVALID_PARAMETER, "
                  "cardmod.SignData(0, D118, 2, 3, 0) == S.SCARD_E_INVALID_PARAMETER, "
                  "cardmod.SignData(7, DI, 2, 0, 0) == S.SCARD_E_NO_KEY_CONTAINER, "
                  "cardmod.RSADecrypt(7, DI, 1) == S.SCARD_E_NO_KEY_CONTAINER"),
              "true,true,true,true");
    EXPECT_TRUE(card_->commands().empty());
    // Decryption: the text back, padded again to the key's length.
    const std::string text = dir_.file("text"), secret = dir_.file("secret");
    peerkit::writeFile(text, "the text");
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", text, "-out",
                    secret});
    lua_->set("SECRET", peerkit::readFile<std::string>(secret));
    EXPECT_EQ(run("local s, block = cardmod.RSADecrypt(0, SECRET, 1) return s, hex(block)"),
              "0,0002" + std::string(2 * 117, 'f') + "00" + peerkit::hex("the text"));
    EXPECT_EQ(run("cardmod.CardDeauthenticate('user', 0) "
                  "return cardmod.RSADecrypt(0, SECRET, 1) == S.SCARD_W_SECURITY_VIOLATION"),
              "true");
}

// A DS key asks for its own login: the user PIN once, and when the card refuses it as DS PIN it
// is forgotten, never sent again. A PUK is never kept.
TEST_F(CardModule, KeyLoginSpendsOneTryAtMost) {
    start({}, "dspiniscnspin=false\n");
    lua_->set("DI", std::string(35, 'd'));
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_W_WRONG_CHV, "
                  "cardmod.state.pin"),
              "true,nil");
    EXPECT_EQ(counters(), "pin1 3 pin2 2");
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_E_UNEXPECTED"), "true");
    EXPECT_EQ(run("return cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_E_UNEXPECTED"), "true");
    EXPECT_EQ(counters(), "pin1 3 pin2 2");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('admin', '11223344'), cardmod.state.pin, "
                  "cardmod.SignData(1, DI, 2, 0, 0) == S.SCARD_W_SECURITY_VIOLATION"),
              "0,nil,true");
}

TEST_F(CardModule, KeyLoginWithTheUserPin) {
    start({"--pin2", "12345678"}, "dspiniscnspin=false\n");
    const std::string file = dir_.file("document");
    peerkit::writeFile(file, "signed by a DS key\n");
    lua_->set("DI", DigestInfo(file));
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    for (const char* name : {"sig1", "sig2"}) {
        const std::string sig = saved("cardmod.SignData(1, DI, 2, 0, 0)", name);
        EXPECT_NE(peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", publicKey("ds0"),
                                  "-signature", sig, file})
                      .find("Verified OK"),
                  std::string::npos);
    }
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // A trusted notifier hears of the signature with the container's certificate.
    EXPECT_EQ(run("notify = {addcert = function(r, c) SEEN = r .. ' ' .. #c end} "
                  "local s = cardmod.SignData(1, DI, 2, 0, 0) notify = nil return s, SEEN"),
              "0," + std::string(pcsclab::kReader) + " " +
                  std::to_string(peerkit::readFile<std::string>(dir_ / "ds0.der").size()));
}

// What the token class cannot do yet is refused before anything changes on the card: creating
// and deleting containers, writing a certificate; the index and login rules come first.
TEST_F(CardModule, WritesTheTokenCannotDoAreRefused) {
    start();
    EXPECT_EQ(run("return cardmod.CardCreateContainer(4, 0, 1, 1024) == "
                  "S.SCARD_W_SECURITY_VIOLATION"),
              "true");
    EXPECT_EQ(run("return cardmod.CardAuthenticatePin('user', '12345678')"), "0");
    card_->clearLog();
    EXPECT_EQ(run("return cardmod.CardCreateContainer(5, 0, 1, 1024) == S.SCARD_E_NO_KEY_CONTAINER, "
                  "cardmod.CardCreateContainer(2, 0, 1, 1024) == S.SCARD_E_NO_KEY_CONTAINER, "
                  "cardmod.CardCreateContainer(4, 0, 1, 1024) == S.SCARD_E_UNSUPPORTED_FEATURE, "
                  "cardmod.CardDeleteContainer(1, 0) == S.SCARD_E_UNSUPPORTED_FEATURE, "
                  "cardmod.state.containers[2].deleted"),
              "true,true,true,true,nil");
    // A certificate write parses first: bad data leave the card's certificate where it is.
    EXPECT_EQ(run("return cardmod.CardWriteFile('mscp', 'ksc00', 0, 'not a certificate') == "
                  "S.SCARD_E_UNEXPECTED"),
              "true");
    lua_->set("DER", peerkit::readFile<std::string>(dir_ / "ds1.der"));
    EXPECT_EQ(run("return cardmod.CardWriteFile('mscp', 'ksc00', 0, DER) == S.SCARD_E_UNEXPECTED"),
              "true");
    for (const auto& command : card_->commands())
        EXPECT_NE(command.substr(2, 2), "e4") << command;
    // A container map naming one more container makes a deleted placeholder of it.
    EXPECT_EQ(run("local _, map = cardmod.CardReadFile('mscp', 'cmapfile') "
                  "local name = cardmod._unicodize('fresh') "
                  "map = map .. name .. string.rep('\\0', 80 - #name) .. '\\1\\0\\0\\4\\0\\4' "
                  "local s = cardmod.CardWriteFile('mscp', 'cmapfile', 0, map) "
                  "local _, after = cardmod.CardReadFile('mscp', 'cmapfile') "
                  "local c = cardmod.state.containers[5] "
                  "return s, #after, after:byte(5 * 86 - 5), c.name, c.id, c.deleted, "
                  "cardmod.CardCreateContainer(4, 0, 1, 1024) == S.SCARD_E_UNSUPPORTED_FEATURE"),
              "0,430,0,fresh,fresh,true,true");
}

}  // namespace
