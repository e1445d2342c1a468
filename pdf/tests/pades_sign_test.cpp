// Signing whole documents through pades_tool, judged by the peers: qpdf checks the result,
// pdfsig validates the signature against the test CA, openssl verifies the CMS over the bytes the
// /ByteRange covers as python3 cuts them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "objects/xref.h"
#include "pades_test_kit.h"
#include "rvpades.h"
#include "template_pdf.h"

using namespace padestest;

namespace {

// Tests take fixtures through in() and write through out(), which names files in the work_ folder.
// SignPdf leaves its intermediate files beside the output, under the output's name plus .revised,
// .tosign and .p7s, and some tests read those to check the single stages.
class PadesSign : public PadesSuite {};

// Zero is the one status the tests accept; qpdf also exits non-zero for mere warnings, so a file
// it had to recover does not pass.
int QpdfCheck(const fs::path& pdf) {
    int status;
    Output({"qpdf", "--check", pdf}, &status);
    return status;
}

// Takes a reference such as "12 0 R" and hands qpdf the bare 12, which it reads as generation 0. A
// number without " 0 R" passes through whole, because find then returns npos.
std::string ShowObject(const fs::path& pdf, const std::string& ref) {
    return Output({"qpdf", "--show-object=" + ref.substr(0, ref.find(" 0 R")), pdf});
}

// The /ByteRange of the newest signature, as written in the file.
std::array<long long, 4> NewestByteRange(const std::string& bytes) {
    std::regex range(R"(/ByteRange \[(\d+) (\d+) (\d+) (\d+) \])");
    std::array<long long, 4> r{};
    // Each match overwrites the one before, so the last in the file stays; updates are appended,
    // which makes that the newest. The pattern wants digits and a blank before the closing
    // bracket, and with no match the result is four zeros.
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), range);
         it != std::sregex_iterator(); ++it)
        for (int i = 0; i < 4; i++)
            r[size_t(i)] = std::stoll((*it)[i + 1]);
    return r;
}

struct Input {
    const char* file;
    int page;  // zero-based
    const char* what;
};

// The order of the rows matters: EveryKindOfInputSignsAndVerifies switches signed attributes on
// and off from row to row, starting with on, so a row inserted in the middle flips the mode of
// those after it.
const Input kInputs[] = {
    {"seed.pdf", 0, "classic table"},
    {"gen.pdf", 0, "object streams and a cross-reference stream"},
    {"qdf.pdf", 0, "qpdf's QDF form"},
    {"lin.pdf", 0, "linearized"},
    {"inc.pdf", 0, "an incremental update over a classic table"},
    {"incgen.pdf", 0, "an incremental update over a cross-reference stream"},
    {"hybrid-shared-prev.pdf", 1, "hybrid, the stream's /Prev shared with the table"},
    {"hybrid-stream-prev-skips.pdf", 1, "hybrid, the stream's /Prev skipping a revision"},
    {"form-direct.pdf", 0, "a form inside the catalog"},
    {"form-indirect.pdf", 0, "a form object, indirect /Fields and /Annots, /Metadata, /Perms"},
    {"placeholders.pdf", 0, "both placeholder texts in its body"},
    {"small-size.pdf", 1, "a /Size below the length of its table"},
    {"seed.pdf", 6, "page 7 of 12"},
};

TEST_F(PadesSign, EveryKindOfInputSignsAndVerifies) {
    bool attributes = true;
    for (const Input& input : kInputs) {
        SCOPED_TRACE(std::string(input.file) + ": " + input.what);
        fs::path signed_pdf = out("signed.pdf");
        ASSERT_TRUE(SignPdf(id(), in(input.file), signed_pdf,
                            {"--noclean", "--page", std::to_string(input.page), "--name",
                             "Mario Rossi", "--reason", "Approvazione", "--location", "Roma"},
                            attributes));
        // Signatures with and without signed attributes, one input after the other.
        attributes = !attributes;

        EXPECT_EQ(QpdfCheck(signed_pdf), 0);
        std::string original = peerkit::readFile<std::string>(in(input.file));
        std::string result = peerkit::readFile<std::string>(signed_pdf);
        // An incremental update appends, so the input has to be a byte-for-byte prefix of the
        // result. compare also returns non-zero when the result is shorter.
        EXPECT_EQ(result.compare(0, original.size(), original), 0) << "the input's bytes changed";

        std::string report = id().Pdfsig(signed_pdf);
        // "Total document signed" is pdfsig's word that the byte range reaches the end of the
        // file; a valid signature alone would not show that.
        for (const char* text : {"Signature Type: ETSI.CAdES.detached", "Total document signed",
                                 "Signature Validation: Signature is Valid.",
                                 "Certificate Validation: Certificate is Trusted"})
            EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;

        fs::path cut = out("cut.bin");
        // The bytes are cut from the finished file and not taken from .tosign. Equality shows that
        // what was handed out for signing is what the /ByteRange covers, and the signature is then
        // verified over the cut.
        Inspect({"byterange", signed_pdf, cut});
        EXPECT_EQ(peerkit::readFile<std::string>(cut),
                  peerkit::readFile<std::string>(signed_pdf.string() + ".tosign"));
        EXPECT_TRUE(id().Verifies(signed_pdf.string() + ".p7s", cut));

        Form form = ReadForm(signed_pdf);
        // /SigFlags is a bit set: 1 says signatures exist, 2 that the file may only be appended
        // to, together 3.
        EXPECT_EQ(form.sigflags, "3");
        const Field* field = form.find("rvpades sig 1");
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->type, "/Sig");
        EXPECT_EQ(field->flags, 132);
        ASSERT_LT(size_t(input.page), form.pages.size());
        EXPECT_EQ(field->page, form.pages[size_t(input.page)]);
        EXPECT_EQ(field->page_number, input.page + 1);
        // Each round reuses the same output names, so the folder is emptied; otherwise a file left
        // from the last input could stand in for one this round failed to write.
        fs::remove_all(work_.path());
        fs::create_directory(work_.path());
    }
}

// A damaged input is rebuilt by scanning it; its update lists every object of the rebuilt table
// and stands alone, so that readers never follow the damaged sections.
TEST_F(PadesSign, RepairedInputsSignWithTheWholeTable) {
    std::string seed = peerkit::readFile<std::string>(in("seed.pdf"));
    // The leading newline keeps the search off "startxref", and rfind takes the last table. The
    // result is the newline's offset, so table + 6 is the first byte after the keyword's line. The
    // garbled keyword is as long as the real one, which leaves all offsets as they were.
    size_t table = seed.rfind("\nxref\n");
    struct Damaged {
        const char* what;
        std::string bytes;
    };
    std::vector<Damaged> inputs = {
        {"cut in the cross-reference table", seed.substr(0, table + 60)},
        {"garbled cross-reference table",
         seed.substr(0, table) + "\nxerf\n" + seed.substr(table + 6)},
    };
    // Each kind overwrites damaged.pdf, so its bytes are read into memory before the next one is
    // made.
    for (const char* kind : {"noxref", "shifted", "shortlen"}) {
        int status;
        MakeFixture({"damaged", kind, in("seed.pdf"), out("damaged.pdf")}, &status);
        ASSERT_EQ(status, 0);
        inputs.push_back({kind, peerkit::readFile<std::string>(out("damaged.pdf"))});
    }
    int status;
    MakeFixture({"damaged", "nowhere", in("gen.pdf"), out("damaged.pdf")}, &status);
    ASSERT_EQ(status, 0);
    inputs.push_back(
        {"object streams, startxref nowhere", peerkit::readFile<std::string>(out("damaged.pdf"))});
    for (const Damaged& d : inputs) {
        SCOPED_TRACE(d.what);
        fs::path input = out("input.pdf");
        peerkit::writeFile(input, d.bytes);
        fs::path signed_pdf = out("signed.pdf");
        ASSERT_TRUE(SignPdf(id(), input, signed_pdf, {"--noclean"}));
        EXPECT_EQ(QpdfCheck(signed_pdf), 0);
        std::string result = peerkit::readFile<std::string>(signed_pdf);
        EXPECT_EQ(result.compare(0, d.bytes.size(), d.bytes), 0) << "the input's bytes changed";
        // The search starts behind the input's bytes, which may hold a /Prev of their own; just
        // the appended update has to be without one.
        EXPECT_EQ(result.find("/Prev", d.bytes.size()), std::string::npos);
        // The update stands alone: the signed file reads without a rebuilding.
        rvpdfs_xref* xref = nullptr;
        ASSERT_EQ(rvpdfs_open_xref(&xref, signed_pdf.c_str(), nullptr), 0);
        EXPECT_FALSE(xref->repaired);
        rvpdfs_free_xref(xref);
        std::string report = id().Pdfsig(signed_pdf);
        EXPECT_NE(report.find("Signature Validation: Signature is Valid."), std::string::npos)
            << report;
        EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
        fs::remove_all(work_.path());
        fs::create_directory(work_.path());
    }
}

// Bytes before "%PDF": a rebuilt table counts offsets from the file's first byte, readers from
// the header, so no update is written; a cleaned copy starts at its header and signs. A broken
// version marker is refused alike.
TEST_F(PadesSign, JunkBeforeTheHeaderSignsOnlyCleaned) {
    // A version marker readers cannot read makes them rebuild the file whatever its update says.
    std::string seed = peerkit::readFile<std::string>(in("seed.pdf"));
    // substr(4) starts right after "%PDF", so "%PDF-" turns into "%PDFM-". The added byte also
    // shifts everything behind it by one.
    peerkit::writeFile(out("input.pdf"), "%PDFM" + seed.substr(4));
    EXPECT_EQ(Prepare({out("input.pdf"), out("revised.pdf"), out("tosign"), "--noclean"}), -1);
    // A refusal must leave neither a revised nor a to-sign file, so the input is the folder's sole
    // entry.
    EXPECT_EQ(Listing(work_.path()), std::vector<std::string>{"input.pdf"});
    int status;
    MakeFixture({"damaged", "junk", in("seed.pdf"), out("input.pdf")}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Prepare({out("input.pdf"), out("revised.pdf"), out("tosign"), "--noclean"}), -1);
    EXPECT_EQ(Listing(work_.path()), std::vector<std::string>{"input.pdf"});
    fs::path signed_pdf = out("signed.pdf");
    ASSERT_TRUE(SignPdf(id(), out("input.pdf"), signed_pdf));
    EXPECT_EQ(QpdfCheck(signed_pdf), 0);
    EXPECT_NE(id().Pdfsig(signed_pdf).find("Signature Validation: Signature is Valid."),
              std::string::npos);
}

TEST_F(PadesSign, SignatureBytesSitInTheirPlaceholder) {
    fs::path signed_pdf = out("signed.pdf");
    ASSERT_TRUE(SignPdf(id(), in("seed.pdf"), signed_pdf, {"--noclean"}));
    std::string bytes = peerkit::readFile<std::string>(signed_pdf);
    std::string revised = peerkit::readFile<std::string>(signed_pdf.string() + ".revised");
    std::string signature = peerkit::readFile<std::string>(signed_pdf.string() + ".p7s");
    std::array<long long, 4> r = NewestByteRange(bytes);
    EXPECT_EQ(r[0], 0);
    // The gap between the two ranges is the placeholder with its angle brackets: 10000 hex digits
    // plus "<" and ">", 10002 bytes. The digits have room for a signature of 5000 bytes.
    EXPECT_EQ(r[2] - r[1], 10002);
    EXPECT_EQ(r[2] + r[3], (long long)bytes.size());
    // Finishing patches in place. Had the size changed, the offsets already written in the
    // /ByteRange would no longer hold.
    EXPECT_EQ(bytes.size(), revised.size());
    EXPECT_EQ(peerkit::readFile<std::string>(signed_pdf.string() + ".tosign").size(),
              bytes.size() - 10002);
    // "<", the signature in upper-case hex, zeros to the end of the placeholder, ">".
    std::string hex = peerkit::hex(signature);
    for (char& c : hex)
        c = char(toupper(c));
    // A signature of 2000 bytes gives 4000 digits and 6000 zeros. The subtraction is unsigned, so
    // it needs a signature of at most 5000 bytes.
    std::string expected = "<" + hex + std::string(10000 - hex.size(), '0') + ">";
    EXPECT_EQ(bytes.substr(size_t(r[1]), 10002), expected);
    // Only the placeholder changed from the revised file.
    EXPECT_EQ(bytes.substr(0, size_t(r[1])), revised.substr(0, size_t(r[1])));
    // The /ByteRange lies outside the placeholder and so among the signed bytes. It must already
    // hold its final numbers in the revised file, which the equality on both sides of the
    // placeholder confirms.
    EXPECT_EQ(bytes.substr(size_t(r[2])), revised.substr(size_t(r[2])));
    // The /ByteRange patch: an array, one NUL and spaces where the 94-byte literal was.
    size_t at = bytes.find("/ByteRange [");
    ASSERT_NE(at, std::string::npos);
    std::string patch = bytes.substr(at + 10, 94);
    size_t nul = patch.find('\0');
    ASSERT_NE(nul, std::string::npos);
    EXPECT_EQ(patch.substr(0, nul), " [0 " + std::to_string(r[1]) + " " + std::to_string(r[2]) +
                                        " " + std::to_string(r[3]) + " ]");
    // For " [0 1000 11002 500 ]" the text takes 20 bytes, the NUL one and the spaces 73, 94 in
    // all. The literal's length has to be kept, or the bytes behind it would move.
    EXPECT_EQ(patch.substr(nul + 1), std::string(94 - nul - 1, ' '));
}

// Reaches the signature dictionary the way a reader does: the field's widget by name, its /V
// reference, then that object. /FT belongs to the field and not to the signature, hence the check
// that it is absent. The document information is read separately with pdfinfo.
TEST_F(PadesSign, SignatureDictionaryAndInformation) {
    struct Case {
        const char* file;
        std::vector<std::string> options;
        std::vector<std::string> in_v;      // in the signature dictionary
        std::vector<std::string> not_in_v;  // nowhere in it
        std::vector<std::string> info;      // pdfinfo lines
    } cases[] = {
        {"seed.pdf",
         {"--name", "Mario Rossi", "--reason", "Approvazione", "--location", "Roma"},
         {"/Filter /Adobe.PPKLite", "/SubFilter /ETSI.CAdES.detached", "/Name (Mario Rossi)",
          "/Reason (Approvazione)", "/Location (Roma)", "/Type /Sig", "/M (D:"},
         {"/FT"},
         {"Title:           Documento di prova",
          "Producer:        make_fixtures, modified using "
          "Corvane Sefira"}},
        // No reason and no location: /Reason stays, empty; /Location goes.
        {"form-indirect.pdf",
         {},
         {"/Reason ()", "/Name ()"},
         {"/Location", "/FT"},
         {"Title:           Modulo indiretto",
          "Producer:        pdftk, modified using Corvane "
          "Sefira",
          "Author:          ---", "Subject:         ---", "Creator:         make_fixtures"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path signed_pdf = out(std::string("signed-") + c.file);
        std::vector<std::string> options = {"--noclean"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(SignPdf(id(), in(c.file), signed_pdf, options));
        Form form = ReadForm(signed_pdf);
        const Field* field = form.find("rvpades sig 1");
        ASSERT_NE(field, nullptr);
        std::string widget = ShowObject(signed_pdf, field->object);
        std::smatch v;
        ASSERT_TRUE(std::regex_search(widget, v, std::regex(R"(/V (\d+ 0 R))"))) << widget;
        std::string sig = ShowObject(signed_pdf, v[1]);
        for (const std::string& text : c.in_v)
            EXPECT_NE(sig.find(text), std::string::npos) << text << " in " << sig.substr(0, 200);
        for (const std::string& text : c.not_in_v)
            EXPECT_EQ(sig.find(text), std::string::npos) << text;
        std::string info = Output({"pdfinfo", signed_pdf});
        for (const std::string& line : c.info)
            EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
        EXPECT_NE(info.find("ModDate:"), std::string::npos);
    }
}

TEST_F(PadesSign, IndirectFormKeepsPermsAndCopiesMetadata) {
    fs::path signed_pdf = out("signed.pdf");
    ASSERT_TRUE(SignPdf(id(), in("form-indirect.pdf"), signed_pdf, {"--noclean"}));
    // Object 1 is this fixture's catalog. The update writes it anew under the same number, and
    // qpdf shows the newest version, so both calls can ask for "1 0 R".
    std::string before = ShowObject(in("form-indirect.pdf"), "1 0 R");
    std::string after = ShowObject(signed_pdf, "1 0 R");
    std::smatch perms_before, perms_after, meta_before, meta_after;
    // The pattern stops at the first ">", so it fits a /Perms that holds plain references; a
    // nested dictionary would not match.
    ASSERT_TRUE(std::regex_search(before, perms_before, std::regex(R"(/Perms << [^>]* >>)")));
    ASSERT_TRUE(std::regex_search(after, perms_after, std::regex(R"(/Perms << [^>]* >>)")));
    EXPECT_EQ(perms_before.str(), perms_after.str());
    ASSERT_TRUE(std::regex_search(before, meta_before, std::regex(R"(/Metadata (\d+) 0 R)")));
    ASSERT_TRUE(std::regex_search(after, meta_after, std::regex(R"(/Metadata (\d+) 0 R)")));
    // Different numbers prove that a copy was made; comparing the raw, undecoded stream bytes
    // below proves it faithful.
    EXPECT_NE(meta_before[1], meta_after[1]);
    auto raw = [](const fs::path& pdf, const std::string& num) {
        return Output({"qpdf", "--show-object=" + num, "--raw-stream-data", pdf});
    };
    EXPECT_EQ(raw(in("form-indirect.pdf"), meta_before[1]), raw(signed_pdf, meta_after[1]));
    // The text field stays in the form beside the signature, both widgets on the first page.
    Form form = ReadForm(signed_pdf);
    ASSERT_NE(form.find("Città"), nullptr);
    EXPECT_EQ(form.find("Città")->page_number, 1);
    ASSERT_NE(form.find("rvpades sig 1"), nullptr);
    EXPECT_EQ(form.find("rvpades sig 1")->page_number, 1);
}

// Signs twice and expects both signatures valid, which needs the second update to leave the first
// one's bytes alone. In the second case another tool made the first signature, so the numbering
// has to count signature fields the library did not name itself.
TEST_F(PadesSign, SigningAgainKeepsEarlierSignaturesValid) {
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> first;  // writes the once-signed input
        const char* earlier_name;
    } cases[] = {
        {"over our own signature",
         [&](const fs::path& to) { return SignPdf(id(), in("seed.pdf"), to, {"--noclean"}); },
         "rvpades sig 1"},
        {"over pdfsig -add-signature",
         [&](const fs::path& to) { return id().PopplerSign(in("seed.pdf"), to); }, nullptr},
    };
    fs::path reference = out("reference.pdf");
    ASSERT_TRUE(SignPdf(id(), in("seed.pdf"), reference, {"--noclean"}));
    const Field* first = nullptr;
    Form reference_form = ReadForm(reference);
    first = reference_form.find("rvpades sig 1");
    ASSERT_NE(first, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path once = out("once.pdf");
        fs::path twice = out("twice.pdf");
        ASSERT_TRUE(c.first(once));
        ASSERT_TRUE(SignPdf(id(), once, twice, {"--noclean"}));
        EXPECT_EQ(QpdfCheck(twice), 0);
        std::string report = id().Pdfsig(twice);
        size_t valid = 0;
        // at++ steps past the start of the hit just counted; without it find would return the same
        // one for ever.
        for (size_t at = 0; (at = report.find("Signature is Valid.", at)) != std::string::npos;
             at++)
            valid++;
        EXPECT_EQ(valid, 2u) << report;
        Form form = ReadForm(twice);
        ASSERT_EQ(form.fields.size(), 2u);
        if (c.earlier_name) {
            EXPECT_EQ(form.fields[0].name, c.earlier_name);
        }
        const Field* second = form.find("rvpades sig 2");
        ASSERT_NE(second, nullptr);
        // One box lower than the first signature's default place.
        EXPECT_EQ(second->rect[0], first->rect[0]);
        EXPECT_EQ(second->rect[1], first->rect[1] - 80);
        EXPECT_EQ(second->rect[3], first->rect[3] - 80);
    }
}

// Name and place are chosen apart. The place follows from the number n of earlier signature
// fields: the bottom of the box is 742 - 80 * n, which gives 662 for one and 582 for two. The name
// must also be free: locked.pdf has two signature fields, but a text field holds "rvpades sig 3",
// so the new one becomes 4 while its box takes the third place.
TEST_F(PadesSign, FieldNamesAndPlacesCountEveryEarlierSignatureField) {
    struct Case {
        const char* file;
        const char* name;
        std::array<double, 4> rect;
    } cases[] = {
        // /SigFlags 2 with a field already called "rvpades sig 1".
        {"sigflags2.pdf", "rvpades sig 2", {355, 662, 555, 742}},
        // Two signature fields, and a text field holding "rvpades sig 3".
        {"locked.pdf", "rvpades sig 4", {355, 582, 555, 662}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path signed_pdf = out(std::string("signed-") + c.file);
        ASSERT_TRUE(SignPdf(id(), in(c.file), signed_pdf, {"--noclean"}));
        Form form = ReadForm(signed_pdf);
        EXPECT_EQ(form.sigflags, "3");
        const Field* field = form.find(c.name);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->rect, c.rect);
        EXPECT_NE(id().Pdfsig(signed_pdf).find("Signature is Valid."), std::string::npos);
    }
}

TEST_F(PadesSign, UnfinishedRevisionSignsAgain) {
    // A revised file never finished holds both placeholders; signed again, only the new ones are
    // patched.
    fs::path unfinished = out("unfinished.pdf");
    // Prepare writes the revised and to-sign files and stops short of a signature, which is how
    // the placeholders stay in the input.
    ASSERT_EQ(Prepare({in("seed.pdf"), unfinished, out("unfinished.tosign"), "--noclean"}), 0);
    fs::path signed_pdf = out("signed.pdf");
    ASSERT_TRUE(SignPdf(id(), unfinished, signed_pdf, {"--noclean"}));
    EXPECT_EQ(QpdfCheck(signed_pdf), 0);
    std::string report = id().Pdfsig(signed_pdf);
    // Just the part of the report from "Signature #2" on counts, because the first field has no
    // real signature to validate.
    size_t second = report.find("Signature #2");
    ASSERT_NE(second, std::string::npos) << report;
    EXPECT_NE(report.find("Signature is Valid.", second), std::string::npos) << report;
    EXPECT_NE(report.find("Total document signed", second), std::string::npos) << report;
    std::string original = peerkit::readFile<std::string>(unfinished);
    EXPECT_EQ(peerkit::readFile<std::string>(signed_pdf).compare(0, original.size(), original), 0);
}

// With cleaning left on, gen.pdf is cleaned while the two files that have signature fields are
// signed as they are: cleaning rewrites the file, which would break the bytes an earlier signature
// covers.
TEST_F(PadesSign, InputsWithoutSignatureFieldsAreCleanedFirst) {
    // Every input has object streams; cleaned, the update follows a file that has none.
    struct Case {
        const char* file;
        bool cleaned;
    } cases[] = {{"gen.pdf", true}, {"locked.pdf", false}, {"sigflags2.pdf", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path input = out(c.file);
        int status;
        // Object streams are the tracer: they are put into every input, and qpdf's table listing
        // says "compressed" for objects inside them.
        Output({"qpdf", "--object-streams=generate", in(c.file), input}, &status);
        ASSERT_EQ(status, 0);
        fs::path signed_pdf = out("signed.pdf");
        ASSERT_TRUE(SignPdf(id(), input, signed_pdf));
        fs::path cleaned = input.string() + ".cleaned.pdf";
        EXPECT_EQ(fs::exists(cleaned), c.cleaned);
        std::string base = peerkit::readFile<std::string>(c.cleaned ? cleaned : input);
        EXPECT_EQ(peerkit::readFile<std::string>(signed_pdf).compare(0, base.size(), base), 0);
        EXPECT_EQ(QpdfCheck(signed_pdf), 0);
        EXPECT_NE(id().Pdfsig(signed_pdf).find("Signature is Valid."), std::string::npos);
        std::string xref = Output({"qpdf", "--show-xref", signed_pdf});
        // Both sides must agree: gen.pdf is cleaned and lists no compressed object, the other two
        // are not cleaned and still list some.
        EXPECT_EQ(xref.find(": compressed;") == std::string::npos, c.cleaned) << xref;
        fs::remove_all(work_.path());
        fs::create_directory(work_.path());
    }
}

TEST_F(PadesSign, PathsAreTakenAsGiven) {
    // UTF-8 names, and a folder path long enough that a cut default output name would show.
    fs::path folder = out("cartella con un nome lungo");
    // Six names of 40 characters push the path past 256 bytes while each name stays short enough
    // for common file systems. The check on the length below keeps that true if the folders
    // change.
    for (int i = 0; i < 6; i++)
        folder /= std::string(40, char('a' + i));
    fs::create_directories(folder);
    fs::path input = folder / "firm\xC3\xA8.pdf";
    fs::copy_file(in("seed.pdf"), input);
    fs::path revised = folder / "firm\xC3\xA8.revised";
    fs::path tosign = folder / "firm\xC3\xA8.tosign";
    ASSERT_EQ(Prepare({input, revised, tosign, "--noclean"}), 0);
    id().Sign(tosign, folder / "firm\xC3\xA8.p7s", true);
    // This request gets neither an input path nor an output path. rv_pades_finish has to build the
    // output name itself, from the revised path plus ".signed.pdf", and the file's existence shows
    // the name was not cut.
    rv_pades_request* r = rv_pades_request_new();
    rv_pades_request_set_revised_path(r, revised.c_str());
    rv_pades_request_set_signature_path(r, (folder / "firm\xC3\xA8.p7s").c_str());
    EXPECT_EQ(rv_pades_finish(r), 0);
    rv_pades_request_free(r);
    fs::path signed_pdf = revised.string() + ".signed.pdf";
    ASSERT_GT(signed_pdf.string().size(), 256u);
    ASSERT_TRUE(fs::exists(signed_pdf));
    EXPECT_NE(id().Pdfsig(signed_pdf).find("Signature is Valid."), std::string::npos);
}

TEST(Template, QpdfChecksTheTemplateTheLibraryCarries) {
    std::string path = SourcePath("pdf/rvpadeslib/template.pdf");
    int status;
    Output({"qpdf", "--check", path}, &status);
    EXPECT_EQ(status, 0);
    // The length goes in explicitly because PDF data may hold NUL bytes. The embedded array must
    // equal template.pdf byte for byte, so a change to the template needs the array to be made
    // again.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rvpades_template_pdf),
                          size_t(rvpades_template_pdf_len)),
              peerkit::readFile<std::string>(path));
}

}  // namespace
