// What the tests of the module on the card lab's CNS-profile card share: pkcs11-tool run as a
// client of the lab's pcscd, and the check that the module's trace keeps secrets out.
#pragma once

#include "module_copy.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace pcsccard {

inline const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";

// pkcs11-tool on the module copy, its standard error in the output.
inline peerkit::ProgramResult PkcsTool(const ModuleCopy& module,
                                       std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module.path().string()});
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.push_back(pcsclab::PcscLab::clientEnvironment());
    return peerkit::run(arguments, {}, environment, peerkit::StandardError::InOutput);
}

// The module's trace holds none of the texts, neither as they are nor as hex.
inline void ExpectNotTraced(const ModuleCopy& module, const std::vector<std::string>& texts) {
    const std::string trace = module.trace();
    ASSERT_FALSE(trace.empty());
    for (const auto& text : texts) {
        std::string upper = peerkit::hex(text);
        for (auto& c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        for (const auto& form : {text, peerkit::hex(text), upper})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

}  // namespace pcsccard
