// Cleaning and the queries of the PAdES layer, called directly and judged by qpdf, pdfinfo and
// pdfsig.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "pades_test_kit.h"
#include "pdf_test_util.h"
#include "pdfclean.h"
#include "rvpades.h"

using namespace padestest;

namespace {

class PadesFiles : public PadesSuite {};

struct TableEntry {
    long long offset;
    int gen;
    char type;
};

// The one classic table of a cleaned file.
std::vector<TableEntry> ReadTable(const std::string& bytes) {
    std::vector<TableEntry> table;
    size_t at = bytes.rfind("\nxref\n0 ");
    if (at == std::string::npos)
        return table;
    std::istringstream in(bytes.substr(at + 6));
    int first, count;
    in >> first >> count;
    for (int i = 0; i < count; i++) {
        TableEntry e;
        in >> e.offset >> e.gen >> e.type;
        table.push_back(e);
    }
    return table;
}

// Numbers of the object and cross-reference streams of a file, with their generations.
std::map<int, int> Containers(const fs::path& pdf) {
    std::map<int, int> found;
    std::istringstream xref(Output({"qpdf", "--show-xref", pdf}));
    std::string line;
    std::regex entry(R"((\d+)/(\d+): uncompressed)");
    while (std::getline(xref, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, entry))
            continue;
        std::string object = Output({"qpdf", "--show-object=" + m[1].str(), pdf});
        if (object.find("/Type /ObjStm") != std::string::npos ||
            object.find("/Type /XRef") != std::string::npos)
            found[std::stoi(m[1])] = std::stoi(m[2]);
    }
    return found;
}

TEST_F(PadesFiles, CleaningFlattensObjectStreams) {
    for (const char* name : {"gen.pdf", "incgen.pdf"}) {
        SCOPED_TRACE(name);
        fs::path cleaned = out("cleaned.pdf");
        ASSERT_EQ(rv_pades_run_pdfclean(in(name).c_str(), cleaned.c_str()), 1);
        int status;
        Output({"qpdf", "--check", cleaned}, &status);
        EXPECT_EQ(status, 0);
        std::string xref = Output({"qpdf", "--show-xref", cleaned});
        EXPECT_EQ(xref.find(": compressed;"), std::string::npos) << xref;
        EXPECT_EQ(Inspect({"same-objects", in(name), cleaned}, &status), "");
        EXPECT_EQ(status, 0);

        std::string bytes = peerkit::readFile<std::string>(cleaned);
        EXPECT_EQ(bytes.substr(0, 17), "%PDF-1.6\n%\xCE\xBC\xE1\xBF\xA6\n\n");
        // The free list: from entry 0 through every free entry in order, the last pointing to 0;
        // object and cross-reference streams among them, one generation newer.
        std::vector<TableEntry> table = ReadTable(bytes);
        ASSERT_FALSE(table.empty());
        EXPECT_EQ(table[0].type, 'f');
        EXPECT_EQ(table[0].gen, 65535);
        std::vector<long long> free_list;
        for (size_t i = 1; i < table.size(); i++)
            if (table[i].type == 'f')
                free_list.push_back((long long)i);
        long long at = 0;
        for (long long next : free_list) {
            EXPECT_EQ(table[size_t(at)].offset, next);
            at = next;
        }
        EXPECT_EQ(table[size_t(at)].offset, 0);
        std::map<int, int> containers = Containers(in(name));
        EXPECT_FALSE(containers.empty());
        for (auto [num, gen] : containers) {
            ASSERT_LT(size_t(num), table.size());
            EXPECT_EQ(table[size_t(num)].type, 'f') << num;
            EXPECT_EQ(table[size_t(num)].gen, gen + 1) << num;
        }
        fs::remove(cleaned);
    }
}

TEST_F(PadesFiles, CleaningKeepsEveryObjectOfEveryFixture) {
    const char* names[] = {"seed.pdf",        "filters.pdf",       "qdf.pdf",
                           "lin.pdf",         "inc.pdf",           "hybrid-shared-prev.pdf",
                           "form-direct.pdf", "form-indirect.pdf", "rotations.pdf",
                           "locked.pdf",      "placeholders.pdf",  "hybrid-stream-prev-skips.pdf"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::path cleaned = out(std::string("cleaned-") + name);
        ASSERT_EQ(rv_pades_clean(in(name).c_str(), cleaned.c_str()), 0);
        int status;
        Output({"qpdf", "--check", cleaned}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Inspect({"same-objects", in(name), cleaned}, &status), "");
        EXPECT_EQ(status, 0);
        std::string version = peerkit::readFile<std::string>(in(name)).substr(0, 8);
        EXPECT_EQ(peerkit::readFile<std::string>(cleaned).substr(0, 8), version);
    }
}

TEST_F(PadesFiles, CleaningRefusesWhatItCannotUse) {
    peerkit::writeFile(out("copy.pdf"), peerkit::readFile<std::string>(in("seed.pdf")));
    std::string before = Sha256(out("copy.pdf"));
    struct Case {
        const char* what;
        fs::path input, output;
        const char* line;
    } cases[] = {
        {"encrypted", in("encrypted-empty.pdf"), out("a.pdf"), "file is password protected!"},
        {"missing input", out("missing.pdf"), out("b.pdf"), "cannot open input file"},
        {"output is the input", out("copy.pdf"), out("copy.pdf"), "cannot open output file"},
        {"folder missing", in("seed.pdf"), out("no/such/folder.pdf"), "cannot open output file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> files = Listing(work_.path());
        pdftest::ReportCapture report;
        EXPECT_EQ(pdfclean(c.input.c_str(), c.output.c_str()), -1);
        EXPECT_TRUE(report.has(c.line));
        EXPECT_TRUE(report.has("aborting"));
        EXPECT_EQ(Listing(work_.path()), files);
    }
    EXPECT_EQ(Sha256(out("copy.pdf")), before);
}

TEST_F(PadesFiles, PagesAndSizesAgreeWithPdfinfo) {
    for (const char* name : {"seed.pdf", "rotations.pdf", "form-indirect.pdf", "lin.pdf"}) {
        SCOPED_TRACE(name);
        std::string info = Output({"pdfinfo", "-box", "-f", "1", "-l", "99", in(name)});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")));
        int pages = std::stoi(m[1]);
        rv_pades_request* r = rv_pades_request_new();
        rv_pades_request_set_input_path(r, in(name).c_str());
        int count = -1;
        EXPECT_EQ(rv_pades_get_num_pages(r, &count), 0);
        EXPECT_EQ(count, pages);
        std::regex crop(R"(Page\s+(\d+) CropBox:\s+\S+\s+\S+\s+(\S+)\s+(\S+))");
        int seen = 0;
        for (auto it = std::sregex_iterator(info.begin(), info.end(), crop);
             it != std::sregex_iterator(); ++it, seen++) {
            int page = std::stoi((*it)[1]) - 1;
            double upperY = 0, upperX = 0;
            EXPECT_EQ(rv_pades_get_page_size(r, page, &upperY, &upperX), 0);
            EXPECT_NEAR(upperX, std::stod((*it)[2]), 0.005) << "page " << page + 1;
            EXPECT_NEAR(upperY, std::stod((*it)[3]), 0.005) << "page " << page + 1;
            if (page == 0) {
                double firstY = 0, firstX = 0;
                EXPECT_EQ(rv_pades_get_first_page_size(r, &firstY, &firstX), 0);
                EXPECT_EQ(firstY, upperY);
                EXPECT_EQ(firstX, upperX);
            }
        }
        EXPECT_EQ(seen, pages);
        double y, x;
        EXPECT_EQ(rv_pades_get_page_size(r, pages, &y, &x), -9);
        EXPECT_EQ(rv_pades_get_page_size(r, -1, &y, &x), -9);
        rv_pades_request_free(r);
    }
}

TEST_F(PadesFiles, FieldProtectionAndLockQueries) {
    struct Case {
        const char* name;
        int fields;  // signature fields under /SigFlags bit 1
        std::vector<int> indexes;
        int fields_length;  // entries of /Fields
        int is_protected;
        int is_locked;
    } cases[] = {
        {"locked.pdf", 2, {1, 3}, 4, 0, 1},
        // /SigFlags 2: no signature field counts.
        {"sigflags2.pdf", 0, {}, 1, 0, 0},
        {"form-indirect.pdf", 0, {}, 1, 0, 0},
        {"seed.pdf", 0, {}, 0, 0, 0},
        {"encrypted-empty.pdf", 0, {}, 0, 1, 0},
        {"encrypted-user.pdf", 0, {}, 0, 1, 0},
        {"missing.pdf", 0, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = in(c.name);
        EXPECT_EQ(get_sigfields_indexes(path.c_str(), nullptr, 0), c.fields);
        int indexes[8] = {-5, -5, -5, -5, -5, -5, -5, -5};
        EXPECT_EQ(get_sigfields_indexes(path.c_str(), indexes, 8), c.fields);
        EXPECT_EQ(std::vector<int>(indexes, indexes + c.fields), c.indexes);
        if (c.fields_length > 0 && c.fields > 0) {
            int few[8] = {-5, -5, -5, -5, -5, -5, -5, -5};
            // Capacity below the length of /Fields: refused before anything is stored.
            EXPECT_EQ(get_sigfields_indexes(path.c_str(), few, c.fields_length - 1), -1);
            EXPECT_EQ(few[0], -5);
        }
        EXPECT_EQ(is_pdf_protected(path.c_str()), c.is_protected);
        EXPECT_EQ(rv_pades_check_protection(path.c_str()), 1 - c.is_protected);
        EXPECT_EQ(is_pdf_sign_locked(path.c_str()), c.is_locked);
        EXPECT_EQ(rv_pades_check_sign_lock(path.c_str()), 1 - c.is_locked);
    }
}

TEST_F(PadesFiles, ExtractWritesWhatPdfsigDumps) {
    fs::path once = out("once.pdf");
    fs::path twice = out("twice.pdf");
    ASSERT_TRUE(SignPdf(id(), in("seed.pdf"), once, {"--noclean"}));
    ASSERT_TRUE(SignPdf(id(), once, twice, {"--noclean"}, false));
    fs::path dump = out("dump");
    fs::create_directory(dump);
    int status;
    Output({"env", "-C", dump, "pdfsig", "-nssdir", id().nss(), "-dump", twice}, &status);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        fs::path cms = out("sig.cms");
        fs::path ranges = out("sig.bytes");
        EXPECT_EQ(extract_cms_from_pdf(twice.c_str(), ranges.c_str(), cms.c_str(), index), 0);
        EXPECT_EQ(peerkit::readFile<std::string>(cms),
                  peerkit::readFile<std::string>(dump / ("twice.pdf.sig" + std::to_string(index))));
        fs::path signed_one = index == 0 ? once : twice;
        EXPECT_EQ(peerkit::readFile<std::string>(ranges),
                  peerkit::readFile<std::string>(signed_one.string() + ".tosign"));
        EXPECT_EQ(rv_pades_extract_cms(twice.c_str(), nullptr, cms.c_str(), index), 0);
    }
    std::vector<std::string> files = Listing(work_.path());
    fs::path cms = out("other.cms");
    EXPECT_EQ(extract_cms_from_pdf(twice.c_str(), nullptr, cms.c_str(), 2), -8);
    EXPECT_EQ(extract_cms_from_pdf(in("seed.pdf").c_str(), nullptr, cms.c_str(), 0), -8);
    EXPECT_EQ(extract_cms_from_pdf(twice.c_str(), nullptr, cms.c_str(), -1), -7);
    EXPECT_EQ(extract_cms_from_pdf(twice.c_str(), nullptr, twice.c_str(), 0), -7);
    EXPECT_EQ(extract_cms_from_pdf(out("missing.pdf").c_str(), nullptr, cms.c_str(), 0), -1);
    EXPECT_EQ(extract_cms_from_pdf(in("encrypted-empty.pdf").c_str(), nullptr, cms.c_str(), 0),
              -10);
    EXPECT_EQ(extract_cms_from_pdf(twice.c_str(), nullptr, out("no/folder.cms").c_str(), 0), -3);
    EXPECT_EQ(Listing(work_.path()), files);
}

}  // namespace
