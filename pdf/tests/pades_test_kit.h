// Helpers of the PAdES writer's tests: the signing identity the peers trust, pades_tool runs, and
// what qpdf and poppler-utils read in the results (through testing/pdf/pades_inspect.py).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/peerkit/peerkit.h"

namespace padestest {

namespace fs = std::filesystem;

std::string SourcePath(const std::string& relative);
std::string ToolPath();

// Runs a program and returns its standard output; its exit status into *status when given.
std::string Output(const std::vector<std::string>& argv, int* status = nullptr,
                   const std::vector<std::string>& environment = {});
// The fixture maker and the inspector of testing/pdf, with Debian's python3.
std::string MakeFixture(const std::vector<std::string>& args, int* status = nullptr);
std::string Inspect(const std::vector<std::string>& args, int* status = nullptr);

// The inputs of the writer's tests, made into dir: the seed document and qpdf's forms of it,
// incremental and hybrid files, the writer's own fixtures, the filters fixture, and the seed
// encrypted with an empty and with a real user password.
void MakeInputs(const fs::path& dir);

// A test CA, a signer certificate and key it issued, and an NSS folder that trusts the CA and
// holds the signer (for `pdfsig -add-signature`).
class Identity {
public:
    explicit Identity(const fs::path& dir);
    // A detached CMS signature of the file (DER), with or without signed attributes.
    void Sign(const fs::path& in, const fs::path& out, bool attributes) const;
    // `openssl cms -verify` of a detached signature over content.
    bool Verifies(const fs::path& signature, const fs::path& content) const;
    std::string Pdfsig(const fs::path& pdf) const;
    // `pdfsig -add-signature` with the signer.
    bool PopplerSign(const fs::path& in, const fs::path& out) const;
    std::string nss() const { return "sql:" + (dir_ / "nss").string(); }

private:
    fs::path dir_;
};

// pades_tool's result code (its last line), or 1000 when it printed none.
int Prepare(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});
int Finish(const fs::path& revised, const fs::path& signature, const fs::path& out);

// Prepares in, signs the to-sign file and finishes into out; the intermediate files sit beside
// out. False (with the failure recorded) when a step fails.
bool SignPdf(const Identity& id, const fs::path& in, const fs::path& out,
             const std::vector<std::string>& options = {}, bool attributes = true);

struct Field {
    std::string name;
    std::string type;
    int flags = 0;
    std::string page;  // /P, "N G R"
    std::array<double, 4> rect{};
    std::string object;
    int page_number = 0;  // the page whose /Annots hold the widget, from 1
};

struct Form {
    std::string sigflags;
    std::vector<std::string> pages;  // page objects, "N G R"
    std::vector<Field> fields;
    const Field* find(const std::string& name) const;
};

Form ReadForm(const fs::path& pdf);

struct Word {
    std::string text;
    double x0, y0, x1, y1;
};

struct PageText {
    double width = 0, height = 0;
    std::vector<Word> words;
    const Word* find(const std::string& text) const;
};

PageText ReadWords(const fs::path& pdf, int page);

// A suite over the inputs and one signing identity, made once for all its tests, and a folder
// of its own for each test.
class PadesSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static fs::path in(const std::string& name);
    static const Identity& id();
    fs::path out(const std::string& name) const { return work_.path() / name; }

    peerkit::TempDir work_;

private:
    static std::unique_ptr<peerkit::TempDir> dir_;
    static std::unique_ptr<Identity> id_;
};

std::string Sha256(const fs::path& file);
// Names in the folder, sorted.
std::vector<std::string> Listing(const fs::path& dir);

}  // namespace padestest
