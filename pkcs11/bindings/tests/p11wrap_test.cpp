// p11wrap driving softhsm2 (a private token store) as another PKCS#11 library, checked against
// pkcs11-tool and openssl; its load failures against small test objects.
#include "pkcs11/bindings/tests/lua_fixture.h"
#include "pkcs11/bindings/tests/trace_capture.h"
#include "testing/peerkit/peerkit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "123456";

// A softhsm2 token store of the test's own, named by SOFTHSM2_CONF in this process and for peers.
class SoftHsmToken {
public:
    // The order matters: softhsm2 reads its configuration when it is initialised, so the file and
    // the tokens directory have to exist and SOFTHSM2_CONF has to be set before softhsm2-util runs
    // or a test loads the library. --free takes a slot that has no token yet.
    SoftHsmToken() {
        fs::create_directory(dir_ / "tokens");
        peerkit::writeFile(dir_ / "softhsm2.conf",
                           "directories.tokendir = " + (dir_ / "tokens").string() +
                               "\nobjectstore.backend = file\n");
        conf_ = (dir_ / "softhsm2.conf").string();
        setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
        peerkit::runOk({"softhsm2-util", "--init-token", "--free", "--label", "p11wrap token",
                        "--so-pin", "654321", "--pin", kPin},
                       {}, env());
    }
    std::vector<std::string> env() const { return {"SOFTHSM2_CONF=" + conf_}; }
    // args is taken by value so that the module options can be put in front of the caller's.
    std::string pkcs11Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pkcs11-tool", "--module", kSoftHsm});
        return peerkit::runOk(args, {}, env());
    }
    const peerkit::TempDir& dir() const { return dir_; }

private:
    peerkit::TempDir dir_;
    std::string conf_;
};

// With RTLD_NOLOAD, dlopen gives a handle only for an object that is already loaded and maps
// nothing itself. The handle still counts as a reference, so it has to be closed or the query
// would keep the object mapped.
bool Mapped(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// Loads softhsm2 as lib, opens an R/W session on the token's slot as slot and session, logs in.
const char* kOpen =
    "lib = p11wrap.load(softhsm) "
    "local rv, slots = lib:get_slot_list(true) "
    "slot = slots[1] "
    "rv, session = lib:open_session(slot, 6) "
    "wrong = lib:login(session, CKU.USER, 'wrong') "
    "assert(lib:login(session, CKU.USER, pin) == 0) ";

// An RSA-2048 pair labelled "wrapkey" (id 01) as pub and priv.
const char* kKeyPair =
    "local rv rv, pub, priv = lib:generate_key_pair(session, {mechanism = "
    "CKM.RSA_PKCS_KEY_PAIR_GEN}, {[CKA.MODULUS_BITS] = eCK.ULONG(2048), [CKA.TOKEN] = "
    "eCK.BBOOL(true), [CKA.LABEL] = 'wrapkey', [CKA.ID] = '\\1', [CKA.VERIFY] = eCK.BBOOL(true), "
    "[CKA.ENCRYPT] = eCK.BBOOL(true)}, {[CKA.TOKEN] = eCK.BBOOL(true), [CKA.PRIVATE] = "
    "eCK.BBOOL(true), [CKA.SIGN] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true), "
    "[CKA.LABEL] = 'wrapkey', [CKA.ID] = '\\1'}) assert(rv == 0, rv) ";

// token_ is declared before lua_, so the store and its environment variable exist before a chunk
// can load the library, and the Lua state closes, running its finalisers, while token_ is still
// alive.
class P11Wrap : public ::testing::Test {
protected:
    void SetUp() override {
        lua_.set("softhsm", kSoftHsm);
        lua_.set("pin", kPin);
    }
    SoftHsmToken token_;
    LuaState lua_;
};

}  // namespace

// The chunks pass lib, slot, session, pub, priv, signature and data on as Lua globals, so the
// steps depend on their order. ASSERT marks steps whose failure would make the later ones
// meaningless.
TEST_F(P11Wrap, DrivesSoftHsmAsAClient) {
    ASSERT_EQ(lua_.run(std::string(kOpen) + "return 1"), "1");
    // Return codes come first, 0 being CKR_OK. The token label is blank-padded to 32 bytes, so its
    // 13 characters are followed by 19 spaces. Session state 3 is the read/write user state
    // reached by the login, and 160 is CKR_PIN_INCORRECT (0xA0) from the deliberate wrong PIN in
    // kOpen.
    ExpectResults(
        lua_,
        {
            {"return p11wrap.osname()", "linux,linux"},
            {"return string.match(tostring(lib), 'finalize:(%d)')", "1"},
            {"local rv, t = lib:get_token_info(slot) return rv, t.label, #t.label, "
             "type(t.flags), t.ulMaxPinLen, t.hardwareVersion.major ~= nil",
             "0,p11wrap token                   ,32,userdata,255,true"},
            {"local rv, s = lib:get_slot_info(slot) return rv, #s.slotDescription, "
             "#s.manufacturerID",
             "0,64,32"},
            {"local rv, i = lib:get_session_info(session) return rv, i.state, i.slotID == slot",
             "0,3,true"},
            {"return wrong", "160"},
        });
    // The rest of the test uses this pair. A 2048-bit modulus gives signatures of 2048 / 8 = 256
    // bytes, so a buffer of 10 yields 336, CKR_BUFFER_TOO_SMALL (0x150).
    ASSERT_EQ(lua_.run(std::string(kKeyPair) + "return 1"), "1");
    // A size query and a too-small buffer finish their operation: the next init is accepted.
    ExpectResults(
        lua_,
        {
            {"return lib:sign_buffer(session, priv, {mechanism = CKM.SHA256_RSA_PKCS}, 'data')",
             "0,256"},
            {"return lib:sign_buffer(session, priv, {mechanism = CKM.SHA256_RSA_PKCS}, 'data', 10)",
             "336"},
            {"local rv, s = lib:sign_buffer(session, priv, {mechanism = CKM.SHA256_RSA_PKCS}, "
             "'data', 256) signature = s return rv, #s",
             "0,256"},
            {"return lib:get_attribute_value(session, pub, CKA.MODULUS, true)", "0,256"},
            {"local rv, v = lib:get_attribute_value(session, pub, CKA.LABEL) return rv, v",
             "0,wrapkey"},
        });
    // pkcs11-tool is another process: it finds the key because the pair was made with CKA.TOKEN
    // set, which puts it in the store and not just in this session.
    const std::string pubkey = token_.dir().file("pub.der");
    token_.pkcs11Tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", pubkey});
    const std::string signature = lua_.run("return signature");
    peerkit::writeFile(token_.dir() / "sig", signature);
    peerkit::writeFile(token_.dir() / "data", std::string("data"));
    const auto verified =
        peerkit::run({"openssl", "dgst", "-sha256", "-verify", pubkey, "-keyform", "DER",
                      "-signature", token_.dir().file("sig"), token_.dir().file("data")});
    EXPECT_EQ(verified.status, 0) << verified.output << verified.error;

    // decrypt_buffer undoes openssl's PKCS#1 v1.5 encryption with the exported key.
    const auto cipher = peerkit::run(
        {"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", pubkey},
        "secret text");
    ASSERT_EQ(cipher.status, 0) << cipher.error;
    lua_.set("cipher", cipher.output);
    // The size query answers with the modulus size, 256, an upper bound; the real call returns
    // just the 11 bytes left once the padding is removed.
    ExpectResults(
        lua_,
        {
            {"return lib:decrypt_buffer(session, priv, {mechanism = CKM.RSA_PKCS}, cipher)",
             "0,256"},
            {"return lib:decrypt_buffer(session, priv, {mechanism = CKM.RSA_PKCS}, cipher, 256)",
             "0,secret text"},
        });

    // Objects made, changed and destroyed show in pkcs11-tool's listing.
    ASSERT_EQ(lua_.run("rv, data = lib:create_object(session, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), "
                       "[CKA.TOKEN] = eCK.BBOOL(true), [CKA.PRIVATE] = eCK.BBOOL(false), "
                       "[CKA.LABEL] = 'first name', "
                       "[CKA.VALUE] = 'payload'}) return rv"),
              "0");
    // The tool lists without logging in, so the object shows up only because it was created with
    // CKA.PRIVATE false.
    EXPECT_NE(token_.pkcs11Tool({"-O"}).find("first name"), std::string::npos);
    EXPECT_EQ(lua_.run("return lib:set_attribute_value(session, data, {[CKA.LABEL] = 'renamed'})"),
              "0");
    const std::string renamed = token_.pkcs11Tool({"-O"});
    EXPECT_NE(renamed.find("renamed"), std::string::npos) << renamed;
    EXPECT_EQ(renamed.find("first name"), std::string::npos) << renamed;
    EXPECT_EQ(lua_.run("local rv, found = lib:find_objects(session, {[CKA.LABEL] = 'renamed'}) "
                       "return rv, #found, found[1] == data"),
              "0,1,true");
    EXPECT_EQ(lua_.run("return lib:destroy_object(session, data)"), "0");
    EXPECT_EQ(token_.pkcs11Tool({"-O"}).find("renamed"), std::string::npos);
    // A closed lib must raise on use instead of calling through a function list that is gone;
    // tostring still works and shows the cleared fields.
    ExpectResults(lua_,
                  {{"lib:close(true) return lib:get_slot_list(true)", "error: P11 LIB closed!"}});
    EXPECT_EQ(lua_.run("return tostring(lib)"),
              "P11_LIB(lib:0x00000000, path:'<NULL>' func:0x00000000, finalize:0)");
}

TEST_F(P11Wrap, LoadFailuresLeaveNothingLoaded) {
    const std::string missing = token_.dir().file("missing.so");
    // Each row stops the load at a different point: no C_GetFunctionList, no file, a directory in
    // place of a file, and a C_Initialize that fails once the object is already mapped. The first
    // and last have to unload what they opened, which Mapped checks.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {P11WRAP_NO_LIST, "not a PKCS#11 library"},
        {missing, "Error loading library"},
        {token_.dir().path().string(), "Error loading library"},
        {P11WRAP_BAD_INIT, "error calling C_Initialize()"},
    };
    for (const auto& c : cases) {
        lua_.set("path", c.path);
        ExpectResults(lua_, {{"return p11wrap.load(path)", "error: " + c.error}});
        EXPECT_FALSE(Mapped(c.path)) << c.path;
    }
    // The methods check their self argument: a userdata of another type and a plain table are both
    // refused.
    ExpectResults(lua_,
                  {
                      {"return p11wrap.load(softhsm).close(io.stdout)", "error: bad P11_LIB"},
                      {"return p11wrap.load(softhsm).get_slot_list({})", "error: bad P11_LIB"},
                  });
}

// A second load finds softhsm2 initialised: flag 0, and its close(true) leaves the first working.
TEST_F(P11Wrap, SecondLoadLeavesTheFirstWorking) {
    // The second load accepts a library that is already initialised, but records 0 because
    // finalising is not its job. If its close finalised all the same, first:get_slot_list would
    // fail. The two slots are the token's and the empty one softhsm2 keeps for a new token. Once
    // first closes, a new load must work again.
    ExpectResults(
        lua_,
        {
            {"first = p11wrap.load(softhsm) second = p11wrap.load(softhsm) "
             "return string.match(tostring(first), 'finalize:(%d)'), "
             "string.match(tostring(second), 'finalize:(%d)')",
             "1,0"},
            {"second:close(true) local rv, slots = first:get_slot_list(true) return rv, #slots",
             "0,2"},
            {"first:close(true) return (p11wrap.load(softhsm):get_slot_list(true))", "0"},
        });
}

// The collector finalises what its object initialised: a load afterwards initialises again.
TEST_F(P11Wrap, CollectionFinalisesWhatTheObjectInitialised) {
    // The flag tells the outcome: had the collected object left the library initialised, the
    // second load would show 0.
    EXPECT_EQ(lua_.run("local lib = p11wrap.load(softhsm) lib = nil collectgarbage() "
                       "collectgarbage() return string.match(tostring(p11wrap.load(softhsm)), "
                       "'finalize:(%d)')"),
              "1");
}

// An alternative load looks beside the module (this test program) by absolute path and leaves
// the current directory alone; a name not found there is loaded as given.
TEST_F(P11Wrap, AlternativeLoadLooksBesideTheModule) {
    const fs::path before = fs::current_path();
    // Only the bare file name is passed, which dlopen alone would look for in the library search
    // path. Getting as far as the C_Initialize error proves that the object beside the module was
    // found and opened.
    lua_.set("name", fs::path(P11WRAP_BAD_INIT).filename().string());
    ExpectResults(lua_,
                  {{"return p11wrap.load(name, true)", "error: error calling C_Initialize()"}});
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(lua_.run("return (p11wrap.load(softhsm, true):get_slot_list(true))"), "0");
}

// The trace holds lengths in place of PINs, template values and decrypted text.
TEST_F(P11Wrap, TraceHoldsNoSecrets) {
    // The chunk returns 1 only if it gets through each call that handles a secret. The PIN is
    // changed and changed back, so both PINs appear as the old and as the new one.
    const std::string trace = TraceOfChild([&] {
        LuaState lua;
        lua.set("softhsm", kSoftHsm);
        lua.set("pin", kPin);
        return lua.run(std::string(kOpen) + kKeyPair +
                       "lib:create_object(session, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), "
                       "[CKA.VALUE] = 'VALUEBYTES'}) "
                       "lib:change_pin(session, pin, 'NEWPIN77') "
                       "lib:change_pin(session, 'NEWPIN77', pin) "
                       "local rv, n = lib:decrypt_buffer(session, priv, {mechanism = CKM.RSA_PKCS},"
                       " string.rep('x', 256), 256) return 1") == "1";
    });
    // Without this check an empty trace would pass the search for secrets below.
    EXPECT_NE(trace.find("p11_lib_login(): C_Login"), std::string::npos) << trace;
    for (const char* secret : {kPin, "NEWPIN77", "VALUEBYTES"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}
