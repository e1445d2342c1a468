// The module as real PKCS#11 hosts see it: pkcs11-tool (OpenSC), PyKCS11 and a python3 host that
// has LuaJIT loaded, with softhsm2 as a hook plug-in. These peers load the sanitizer build of the
// module with the sanitizer runtime preloaded (their own leaks are not ours to report); a build
// without sanitizers loads as it is.
#include "module_copy.h"

namespace fs = std::filesystem;

namespace {

peerkit::ProgramResult PkcsTool(const ModuleCopy& module, std::vector<std::string> arguments,
                                const std::vector<std::string>& extraEnvironment = {},
                                const std::string& input = {}) {
    // Its test reports go to standard error.
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module.path().string()});
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return peerkit::run(arguments, input, environment, peerkit::StandardError::InOutput);
}

TEST(Peers, EmbeddedProgramsInformationAsPkcsToolAndPyKcs11ReadIt) {
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto info = PkcsTool(module, {"-I"});
    EXPECT_TRUE(
        ContainsInOrder(info.output, {"Cryptoki version 2.20\n", "Manufacturer     nexafil srl\n",
                                      "Library          nexafil PKCS#11 (ver 1.1)\n"}))
        << info.output;

    // PyKCS11 reads the text fields blank-padded to their width, without NUL bytes.
    const auto fields =
        peerkit::run({"/usr/bin/python3", "-c",
                      "import sys, PyKCS11\n"
                      "lib = PyKCS11.PyKCS11Lib()\n"
                      "lib.load(sys.argv[1])\n"
                      "info = lib.getInfo()\n"
                      "print(repr(info.manufacturerID), repr(info.libraryDescription), "
                      "info.cryptokiVersion, info.libraryVersion)\n",
                      module.path().string()},
                     {}, peerkit::sanitizerEnvironment());
    EXPECT_EQ(fields.status, 0);
    EXPECT_EQ(
        fields.output,
        "'nexafil srl                     ' 'nexafil PKCS#11                 ' (2, 20) (1, 1)\n");
}

TEST(Peers, PkcsToolListsTheProgramsSlotsAndTheFourMechanisms) {
    ModuleCopy module;
    const auto slots = PkcsTool(module, {"-L"});
    EXPECT_EQ(slots.status, 0);
    EXPECT_TRUE(ContainsInOrder(
        slots.output,
        {"Slot 0 (0x0): Contract reader A",
         "token label        : Contract token with a long label\n",
         "token manufacturer : nexafil srl\n", "serial num         : 0123456789ABCDEF",
         "Slot 1 (0x1): Contract reader B", "(empty)"}))
        << slots.output;
    module.takeRecords();
    for (const char* slot : {"0", "1"}) {
        const auto mechanisms = PkcsTool(module, {"-M", "--slot", slot});
        EXPECT_EQ(mechanisms.status, 0) << slot;
        EXPECT_TRUE(ContainsInOrder(
            mechanisms.output, {"\n  RSA-PKCS", "\n  SHA1-RSA-PKCS", "\n  SHA-1", "\n  RSA-X-509"}))
            << mechanisms.output;
    }
    for (const auto& line : module.takeRecords())
        EXPECT_EQ(line.find("GetMechanismList"), std::string::npos);
}

TEST(Peers, PyKcs11DrivesEveryLuaBackedCall) {
    ModuleCopy module;
    const auto run = peerkit::run(
        {"/usr/bin/python3", NEXA_SOURCE_DIR "/pkcs11/module/tests/pykcs11_contract.py",
         module.path().string(), (module.folder() / "record.txt").string()},
        {}, peerkit::sanitizerEnvironment());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("all calls passed"), std::string::npos) << run.output;
}

// A host that has LuaJIT, which exports the same lua_ names, loaded for everyone (RTLD_GLOBAL)
// before it loads the module: the module still runs on its own Lua 5.1, the only one that reads the
// embedded program's bytecode.
TEST(Peers, AHostWithLuaJitLoadedGloballyRunsTheEmbeddedProgram) {
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto run = peerkit::run(
        {"/usr/bin/python3", "-c",
         "import ctypes, sys\n"
         "ctypes.CDLL('libluajit-5.1.so.2', mode=ctypes.RTLD_GLOBAL)\n"
         "module = ctypes.CDLL(sys.argv[1])\n"
         "for name in ('C_Initialize', 'C_GetInfo', 'C_Finalize'):\n"
         "    getattr(module, name).restype = ctypes.c_ulong\n"
         "info = ctypes.create_string_buffer(88)\n"
         "print(module.C_Initialize(None), module.C_GetInfo(info), module.C_Finalize(None),\n"
         "      info.raw[2:34].decode().rstrip())\n",
         module.path().string()},
        {}, peerkit::sanitizerEnvironment());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "0 0 0 nexafil srl\n");
}

// softhsm2 linked into the module's folder and named by the configuration file takes every call.
TEST(Peers, SofthsmAsHookPluginServesItsToken) {
    peerkit::TempDir softhsm;
    fs::create_directory(softhsm / "tokens");
    peerkit::writeFile(softhsm / "softhsm2.conf",
                       "directories.tokendir = " + (softhsm / "tokens").string() +
                           "\nobjectstore.backend = file\n");
    const std::string conf = "SOFTHSM2_CONF=" + (softhsm / "softhsm2.conf").string();
    const auto made = peerkit::run({"softhsm2-util", "--init-token", "--free", "--label",
                                    "plug-in token", "--so-pin", "123456", "--pin", "654321"},
                                   {}, {conf});
    ASSERT_EQ(made.status, 0) << made.output;

    ModuleCopy module(ModuleOptions().withConf("plugin=libsofthsm2.so\n"));
    fs::create_symlink("/usr/lib/softhsm/libsofthsm2.so",
                       module.path().parent_path() / "libsofthsm2.so");
    const auto slots = PkcsTool(module, {"-L"}, {conf});
    EXPECT_EQ(slots.status, 0);
    EXPECT_TRUE(ContainsInOrder(slots.output, {"SoftHSM slot", "token label        : plug-in token",
                                               "token manufacturer : SoftHSM project"}))
        << slots.output;
    EXPECT_TRUE(module.takeRecords().empty());
}

// pkcs11-tool's fork and thread tests, with and without the multi-thread mode. While the test
// threads run, the main thread waits in C_WaitForSlotEvent (its hot-plug test) until the program
// reports an event after three polls.
TEST(Peers, PkcsToolForkAndThreadTestsPass) {
    for (const std::string mode : {"", "mt=Enabled\n"}) {
        SCOPED_TRACE(mode);
        ModuleCopy module(ModuleOptions()
                              .withConf("waitslotevent=true\n" + mode)
                              .withScript("TEST = {eventAfter = 3, eventSlot = 1}"));
        const auto fork = PkcsTool(module, {"--test-fork"});
        EXPECT_EQ(fork.status, 0) << fork.output;
        // Answers to the hot-plug test's prompts: skip the slot-list test, wait once, stop.
        const auto threads =
            PkcsTool(module,
                     {"--test-threads", "IN", "--test-threads", "ILGISLT0", "--test-threads",
                      "ILGISLT0GI", "--test-threads", "ILSLT0SL", "--test-hotplug"},
                     {}, "x\n\nx\n");
        EXPECT_EQ(threads.status, 0) << threads.output;
        EXPECT_NE(threads.output.find("event on slot 0x1"), std::string::npos) << threads.output;
        EXPECT_NE(threads.output.find("test_threads all threads have ended with CKR_OK"),
                  std::string::npos)
            << threads.output;
    }
}

}  // namespace
