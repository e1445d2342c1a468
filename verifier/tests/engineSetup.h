// The engine set up for the tests of signed files: one trusted CA list, the report at the path,
// every CRL and OCSP check off; the engine's log lines to the target when one is given.
#pragma once

#include "verifier/ostrel.h"

#include <gtest/gtest.h>

#include <string>

inline void setUpEngine(const std::string& folder, const std::string& caList,
                        const std::string& report, const char* logTarget = nullptr) {
    ostrelInit(folder.c_str(), folder.c_str(), logTarget, 2);
    EXPECT_EQ(1, ostrelLoadCaList(caList.c_str()));
    ostrelSetReportPath(report.c_str());
    ostrelSetCrlCheckPkcs7(0);
    ostrelSetCrlCheckTimeStamp(0);
    ostrelSetCaCrlCheck(0);
    ostrelSetOcspCheck(0);
}
