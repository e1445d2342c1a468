// Inputs and targets the PAdES layer must refuse: each gives the layer's code, leaves no target
// and no temporary file, and never changes an input.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "pades_test_kit.h"

using namespace padestest;

namespace {

class PadesHostile : public PadesSuite {};

std::string Edited(const std::string& bytes, const std::string& from, const std::string& to,
                   bool last = true) {
    std::string s = bytes;
    size_t at = last ? s.rfind(from) : s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST_F(PadesHostile, RefusedInputsLeaveNothingBehind) {
    std::string seed = peerkit::readFile<std::string>(in("seed.pdf"));
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> options;
        int code;
    } cases[] = {
        {"encrypted", peerkit::readFile<std::string>(in("encrypted-user.pdf")), {}, -10},
        {"encrypted, empty user password",
         peerkit::readFile<std::string>(in("encrypted-empty.pdf")),
         {},
         -10},
        // An /Encrypt the reader cannot even resolve still marks the file encrypted.
        {"unresolved /Encrypt",
         Edited(seed, "/Root 1 0 R", "/Root 1 0 R /Encrypt 999 0 R"),
         {},
         -10},
        {"/Prev loop", peerkit::readFile<std::string>(in("prev-loop.pdf")), {}, -1},
        // The catalog given as the document information too: one object written twice.
        {"/Info is the catalog", Edited(seed, "/Info 32 0 R", "/Info 1 0 R"), {}, -1},
        {"page beyond the count", seed, {"--page", "12"}, -9},
        {"negative page", seed, {"--page", "-1"}, -9},
        {"/Pages cycle", peerkit::readFile<std::string>(in("pages-cycle.pdf")), {}, -9},
    };
    for (const Case& c : cases) {
        for (bool clean : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (clean ? ", cleaned first" : ""));
            fs::path folder = out(clean ? "clean" : "noclean");
            fs::create_directory(folder);
            fs::path input = folder / "input.pdf";
            peerkit::writeFile(input, c.bytes);
            std::string sha = Sha256(input);
            std::vector<std::string> args = {input, folder / "revised.pdf", folder / "tosign"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (!clean)
                args.push_back("--noclean");
            EXPECT_EQ(Prepare(args), c.code);
            EXPECT_EQ(Listing(folder), std::vector<std::string>{"input.pdf"});
            EXPECT_EQ(Sha256(input), sha);
            fs::remove_all(folder);
        }
    }
}

TEST_F(PadesHostile, TargetsThatAreInputsOrCannotBeMade) {
    fs::path input = out("input.pdf");
    peerkit::writeFile(input, peerkit::readFile<std::string>(in("seed.pdf")));
    fs::create_symlink(input, out("link.pdf"));
    std::string sha = Sha256(input);
    // /proc takes no new files, whoever asks.
    const fs::path unwritable = "/proc/pades-test-target.pdf";
    struct Case {
        const char* what;
        fs::path revised, tosign;
        int code;
    } cases[] = {
        {"revised is the input", input, out("tosign"), -7},
        {"to-sign is the input", out("revised.pdf"), input, -7},
        {"revised is a link to the input", out("link.pdf"), out("tosign"), -7},
        {"revised is the to-sign file", out("same"), out("same"), -7},
        {"revised in a folder that does not exist", out("none/revised.pdf"), out("tosign"), -3},
        {"revised in an unwritable folder", unwritable, out("tosign"), -3},
        {"to-sign in an unwritable folder", out("revised.pdf"), unwritable, -3},
    };
    std::vector<std::string> files = Listing(work_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Prepare({input, c.revised, c.tosign, "--noclean"}), c.code);
        EXPECT_EQ(Listing(work_.path()), files);
        EXPECT_EQ(Sha256(input), sha);
    }

    // finish: the output may be neither input, and both inputs must be there.
    fs::path revised = out("revised.pdf");
    ASSERT_EQ(Prepare({input, revised, out("tosign"), "--noclean"}), 0);
    id().Sign(out("tosign"), out("sig.p7s"), true);
    std::string revised_sha = Sha256(revised);
    files = Listing(work_.path());
    struct FinishCase {
        const char* what;
        fs::path revised, signature, output;
        int code;
    } finish_cases[] = {
        {"output is the revised file", revised, out("sig.p7s"), revised, -7},
        {"output is the signature", revised, out("sig.p7s"), out("sig.p7s"), -7},
        {"no revised file", out("missing.pdf"), out("sig.p7s"), out("signed.pdf"), -3},
        {"no signature", revised, out("missing.p7s"), out("signed.pdf"), -3},
        {"output in an unwritable folder", revised, out("sig.p7s"), unwritable, -3},
    };
    for (const FinishCase& c : finish_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Finish(c.revised, c.signature, c.output), c.code);
        EXPECT_EQ(Listing(work_.path()), files);
        EXPECT_EQ(Sha256(revised), revised_sha);
    }
}

TEST_F(PadesHostile, FinishPatchesOnlyAPlaceholderThatHoldsTheSignature) {
    fs::path revised = out("revised.pdf");
    ASSERT_EQ(Prepare({in("seed.pdf"), revised, out("tosign"), "--noclean"}), 0);
    fs::path signed_pdf = out("signed.pdf");
    id().Sign(out("tosign"), out("real.p7s"), true);
    ASSERT_EQ(Finish(revised, out("real.p7s"), signed_pdf), 0);
    fs::path appended = out("appended.pdf");
    peerkit::writeFile(appended, peerkit::readFile<std::string>(revised) + "% more\n");
    std::mt19937_64 rng = peerkit::seededGenerator();
    peerkit::writeFile(out("5001.p7s"), peerkit::randomBytes<std::string>(rng, 5001));
    peerkit::writeFile(out("empty.p7s"), "");
    struct Case {
        const char* what;
        fs::path revised, signature;
        int code;
    } cases[] = {
        {"a signature longer than the placeholder", revised, out("5001.p7s"), -6},
        {"an empty signature", revised, out("empty.p7s"), -6},
        {"a file never prepared", in("seed.pdf"), out("real.p7s"), -6},
        {"a file already signed", signed_pdf, out("real.p7s"), -6},
        {"bytes appended after preparing", appended, out("real.p7s"), -6},
        {"a placeholder text in the body only", in("placeholders.pdf"), out("real.p7s"), -6},
    };
    std::vector<std::string> files = Listing(work_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sha = Sha256(c.revised);
        EXPECT_EQ(Finish(c.revised, c.signature, out("output.pdf")), c.code);
        EXPECT_EQ(Listing(work_.path()), files);
        EXPECT_EQ(Sha256(c.revised), sha);
    }
    // Exactly as long as the placeholder: it fills it.
    peerkit::writeFile(out("5000.p7s"), peerkit::randomBytes<std::string>(rng, 5000));
    ASSERT_EQ(Finish(revised, out("5000.p7s"), out("full.pdf")), 0);
    std::string hex = peerkit::hex(peerkit::readFile<std::string>(out("5000.p7s")));
    for (char& ch : hex)
        ch = char(toupper(ch));
    EXPECT_NE(peerkit::readFile<std::string>(out("full.pdf")).find("<" + hex + ">"),
              std::string::npos);
}

// Sleeps until just after the next whole second of the system clock.
void WaitForNextSecond() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(5));
}

TEST_F(PadesHostile, BytesDoNotDependOnTheLocale) {
    std::vector<std::string> options = {"--noclean", "--pos", "300.5",    "400.25",
                                        "--name",    "Città", "--reason", "Perché no"};
    const char* locales[] = {"it_IT.UTF-8", "C"};
    // Dates aside: the two runs must date the signature in the same second, so they start side by
    // side just after a second begins (a loaded machine may still part them: they run again).
    for (int attempt = 0; attempt < 8; attempt++) {
        std::vector<std::string> revised;
        std::vector<std::string> tosign;
        std::vector<std::vector<std::string>> args;
        for (const char* locale : locales) {
            args.push_back({in("rotations.pdf"), out(std::string("revised-") + locale),
                            out(std::string("tosign-") + locale)});
            args.back().insert(args.back().end(), options.begin(), options.end());
        }
        WaitForNextSecond();
        auto second = std::async(std::launch::async, [&] {
            return Prepare(args[1], {std::string("LC_ALL=") + locales[1]});
        });
        ASSERT_EQ(Prepare(args[0], {std::string("LC_ALL=") + locales[0]}), 0);
        ASSERT_EQ(second.get(), 0);
        for (const std::vector<std::string>& run : args) {
            revised.push_back(peerkit::readFile<std::string>(run[1]));
            tosign.push_back(peerkit::readFile<std::string>(run[2]));
        }
        std::regex date(R"(/M\(D:(\d{14}))");
        std::smatch a, b;
        ASSERT_TRUE(std::regex_search(revised[0], a, date));
        ASSERT_TRUE(std::regex_search(revised[1], b, date));
        if (a[1] != b[1])
            continue;
        EXPECT_EQ(revised[0], revised[1]);
        EXPECT_EQ(tosign[0], tosign[1]);
        EXPECT_NE(revised[0].find("/Name(Citt\\340)"), std::string::npos);
        return;
    }
    FAIL() << "no two runs within one second";
}

TEST_F(PadesHostile, OffsetsBeyond16MiBTakeFourBytes) {
    int status;
    MakeFixture({"big", "17", out("big.pdf")}, &status);
    ASSERT_EQ(status, 0);
    Output({"qpdf", "--object-streams=generate", out("big.pdf"), out("input.pdf")}, &status);
    ASSERT_EQ(status, 0);
    fs::remove(out("big.pdf"));
    fs::path signed_pdf = out("signed.pdf");
    ASSERT_TRUE(SignPdf(id(), out("input.pdf"), signed_pdf, {"--noclean"}));
    Output({"qpdf", "--check", signed_pdf}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(id().Pdfsig(signed_pdf).find("Signature is Valid."), std::string::npos);
    std::string bytes = peerkit::readFile<std::string>(signed_pdf);
    size_t last = bytes.rfind("/Type /XRef");
    ASSERT_NE(last, std::string::npos);
    EXPECT_GT(last, size_t(1) << 24);
    EXPECT_NE(bytes.find("/W [ 1 4 2 ]", bytes.rfind(" obj\n", last)), std::string::npos);
}

}  // namespace
