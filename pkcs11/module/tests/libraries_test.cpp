// The Lua libraries and program modules as the module carries them: what the embedded program's
// states open and find, and the module path the program derives its file names from.
#include "module_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Lua that writes the text of expression into the file "<P11_TEST_RECORD>.out".
std::string writeOut(const std::string& expression) {
    return "local f = assert(io.open(os.getenv('P11_TEST_RECORD') .. '.out', 'w')) f:write(" +
           expression + ") f:close()";
}

// ModuleCopy sets P11_TEST_RECORD to record.txt in its folder, so the script from writeOut leaves
// its result in record.txt.out there.
std::string readOut(const ModuleCopy& module) {
    return peerkit::readFile<std::string>(module.folder() / "record.txt.out");
}

TEST(ModuleLibraries, ModulePathIsTheFileAsLoaded) {
    const std::string component(220, 'd');
    struct Case {
        std::string subfolder;
        bool fits;
    };
    // Five components of 220 characters and four slashes make 1104, past the 1022 limit wherever
    // the test's folder lies, while each single name stays within the usual 255-byte limit for a
    // file name.
    for (const Case& c : {Case{"lib", true}, Case{component + "/" + component + "/" + component +
                                                      "/" + component + "/" + component,
                                                  false}}) {
        ModuleCopy module(
            ModuleOptions().withScript(writeOut("modules.modulepath()")).inSubfolder(c.subfolder));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        const std::string expected =
            (fs::canonical(module.path().parent_path()) / "libnexapki.so").string();
        // Checks the case itself: the temporary folder's own length counts too, so "lib" fits only
        // while that folder's path is short enough.
        EXPECT_EQ(expected.size() <= 1022, c.fits);
        // A path over the limit is expected as an empty string, not a truncated one, and
        // C_Initialize still succeeds.
        EXPECT_EQ(readOut(module), c.fits ? expected : "");
    }
}

TEST(ModuleLibraries, EmbeddedProgramOpensTheLibrariesAndCarriesTheTemplates) {
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    // table.concat accepts only strings and numbers, hence the tostring around the comparison.
    const std::string code =
        writeOut(
            "table.concat({type(sm), type(w32), type(der), type(md), type(modules), "
            "type(bignum), require('tokens_table').active_tokens[1025].name, "
            "require('token-cns-objects').GetDSPrivKeyTemplate(nil, 3)[CKA.LABEL], "
            "tostring(require('token-p11-objects').GetP11DataTemplate(nil)[CKA.CLASS] == "
            "eCK.ULONG(CKO.DATA))}, ',')") +
        " return 0";
    // Has to be set before C_Initialize, which runs the code and is expected to leave the pointer
    // null.
    module.variable<char*>("gStartCode") = strdup(code.c_str());
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK) << module.trace();
    EXPECT_EQ(readOut(module),
              "table,table,table,table,table,table,token_cns,DS User Private Key 3,true");
    EXPECT_EQ(module.variable<char*>("gStartCode"), nullptr);
}

}  // namespace
