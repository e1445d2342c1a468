// The installed program as the desktop sees it: `cmake --install` of the program's component into
// a prefix, desktop-file-validate, and GIO naming SefiraX for its file types.
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

namespace {

TEST(Install, TheDesktopOpensTheSignedFileTypesWithSefiraX) {
    peerkit::TempDir prefix;
    peerkit::runOk({NEXA_CMAKE, "--install", NEXA_BINARY_DIR, "--component", "sefirax", "--prefix",
                    prefix.path().string()});
    const std::string share = prefix.file("share");
    const auto validated =
        peerkit::run({"desktop-file-validate", share + "/applications/SefiraX.desktop"}, {}, {},
                     peerkit::StandardError::InOutput);
    EXPECT_EQ(validated.status, 0);
    EXPECT_EQ(validated.output, "");
    peerkit::runOk({"update-mime-database", share + "/mime"});
    peerkit::run({"update-desktop-database", share + "/applications"});
    // GIO lists an application only when its program is on the PATH.
    const std::vector<std::string> desktop = {
        "PATH=" + prefix.file("bin") + ":/usr/bin:/bin", "HOME=" + prefix.path().string(),
        "XDG_DATA_HOME=" + prefix.file("none"), "XDG_DATA_DIRS=" + share + ":/usr/share"};
    for (const char* type : {"application/pkcs7-mime", "application/pkcs7-signature",
                             "application/timestamped-data", "application/x-m7m"}) {
        const std::string listing = peerkit::runOk({"gio", "mime", type}, {}, desktop);
        EXPECT_NE(listing.find(": SefiraX.desktop"), std::string::npos) << type << listing;
    }
    peerkit::writeFile(prefix.file("x.m7m"), std::string("MIME-Version: 1.0\r\n"));
    peerkit::writeFile(prefix.file("x.tsd"), std::string("\x30\x03\x02\x01\x01", 5));
    const std::string info = peerkit::runOk(
        {"gio", "info", "-a", "standard::content-type", prefix.file("x.m7m"), prefix.file("x.tsd")},
        {}, desktop);
    EXPECT_NE(info.find("standard::content-type: application/x-m7m"), std::string::npos) << info;
    EXPECT_NE(info.find("standard::content-type: application/timestamped-data"), std::string::npos)
        << info;
}

}  // namespace
