// Hostile and damaged files, each a small committed fixture, read as callers read them and judged
// by qpdf: the same page count and the same objects where qpdf reads them, a negative code where it
// does not; never a crash, a sanitizer report, or memory out of proportion to the file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "objects/stream.h"
#include "pdf_test_util.h"
#include "pdf_walker.h"

using namespace peerkit;
using namespace pdftest;

namespace {

struct HostileFile {
    const char* name;
    // Written by testing/pdf/make_fixtures.py (the others are fuzz findings, kept as found).
    bool made;
    // Exit status of `qpdf --check`: 0 clean, 2 errors, 3 warnings.
    int qpdf_check;
    bool opens;
    // Objects we read as `qpdf --show-object` shows them.
    std::vector<int> same;
    // Objects whose load fails; qpdf warns about each.
    std::vector<int> fail;
};

const HostileFile kFiles[] = {
    // A later member of an object stream does not parse; the catalog before it still reads.
    {"objstm-broken-member.pdf", true, 3, true, {1, 2, 3}, {5}},
    // A hybrid update whose stream names the same /Prev as its table.
    {"hybrid-shared-prev.pdf", true, 0, true, {1, 2, 3, 5, 6}, {}},
    // The /Prev of a hybrid update's stream skips a revision; the newer one still wins.
    {"hybrid-stream-prev-skips.pdf", true, 0, true, {1, 2, 3, 4, 5}, {}},
    // A string longer than the token buffer, whose rest looks like dictionary entries.
    {"long-string.pdf", true, 0, true, {1, 2, 4}, {}},
    // Object-stream members out of order, inside one another, and without a blank between them.
    {"objstm-overlapping-members.pdf", true, 0, true, {1, 5, 6, 7}, {}},
    // An older table declaring 8,000,000 entries in a file of a few hundred bytes: rebuilt by
    // scanning, as qpdf rebuilds it.
    {"xref-subsection-beyond-file.pdf", true, 3, true, {1, 2}, {}},
    // A cross-reference stream field wider than any integer.
    {"fuzz-huge-field-width.pdf", false, 2, false, {}, {}},
};

void PrintTo(const HostileFile& file, std::ostream* os) {
    *os << file.name;
}

std::string fixture(const char* name) {
    return std::string(NEXA_SOURCE_DIR) + "/pdf/tests/fixtures/" + name;
}

std::string qpdf_name(const char* text) {
    std::string s = "/";
    for (const char* p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 33 || c > 126 || strchr("#()<>[]{}/%", c)) {
            char hex[4];
            snprintf(hex, sizeof hex, "#%02x", c);
            s += hex;
        } else {
            s += char(c);
        }
    }
    return s;
}

// qpdf writes a string as hex when it holds control bytes other than the escaped ones, or when
// more than a fifth of it lies outside ASCII.
std::string qpdf_string(const std::string& bytes) {
    size_t non_ascii = 0;
    bool hex = false;
    for (unsigned char c : bytes) {
        if (c > 126 || (c < 32 && c >= 24))
            non_ascii++;
        else if (c < 32 && !strchr("\n\r\t\b\f", c))
            hex = true;
    }
    if (hex || 5 * non_ascii > bytes.size())
        return "<" + peerkit::hex(bytes) + ">";
    std::string s = "(";
    for (unsigned char c : bytes) {
        static const std::map<unsigned char, const char*> escapes = {
            {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"},
            {'\f', "\\f"}, {'(', "\\("},  {')', "\\)"},  {'\\', "\\\\"}};
        auto e = escapes.find(c);
        if (e != escapes.end()) {
            s += e->second;
        } else if ((c >= 32 && c <= 126) || c >= 160) {
            s += char(c);
        } else {
            char oct[5];
            snprintf(oct, sizeof oct, "\\%03o", c);
            s += oct;
        }
    }
    return s + ")";
}

// An object as `qpdf --show-object` prints it: dictionary keys sorted, null values left out.
// Reals are not printed as qpdf keeps them (as written), so no fixture compares one.
std::string qpdf_unparse(rvpdf_obj* obj) {
    switch (obj ? obj->kind : RVPDF_NULL) {
    case RVPDF_NULL:
        return "null";
    case RVPDF_BOOL:
        return obj->u.b ? "true" : "false";
    case RVPDF_INT:
        return std::to_string(obj->u.i);
    case RVPDF_REAL:
        return "real";
    case RVPDF_STRING:
        return qpdf_string(std::string(obj->u.s.buf, size_t(obj->u.s.len)));
    case RVPDF_NAME:
        return qpdf_name(obj->u.name.n);
    case RVPDF_ARRAY: {
        std::string s = "[ ";
        for (int i = 0; i < obj->u.a.len; i++)
            s += qpdf_unparse(obj->u.a.items[i]) + " ";
        return s + "]";
    }
    case RVPDF_DICT: {
        std::map<std::string, rvpdf_obj*> sorted;
        for (int i = 0; i < obj->u.d.len; i++)
            if (obj->u.d.items[i].v->kind != RVPDF_NULL)
                sorted[obj->u.d.items[i].k->u.name.n] = obj->u.d.items[i].v;
        std::string s = "<< ";
        for (const auto& [key, value] : sorted)
            s += qpdf_name(key.c_str()) + " " + qpdf_unparse(value) + " ";
        return s + ">>";
    }
    case RVPDF_INDIRECT:
        return std::to_string(obj->u.r.num) + " " + std::to_string(obj->u.r.gen) + " R";
    }
    return "?";
}

// Where two texts part, with a little of each: some objects print to tens of kilobytes.
std::string first_difference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        at++;
    size_t from = at > 20 ? at - 20 : 0;
    return "differ at byte " + std::to_string(at) + ": ours \"" + a.substr(from, 60) +
           "\", qpdf's \"" + b.substr(from, 60) + "\"";
}

// Opens the file and walks it with the address space capped at 64 MiB above what the process
// holds now: a hostile file may ask for no more than that, whatever it declares. Exits 0 when
// the walk ends; an allocation beyond the cap ends the process.
[[noreturn]] void walk_within_memory_cap(const std::string& path) {
    long pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
    rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit))
        _exit(2);
    rvpdfs_xref* xref;
    if (rvpdfs_open_xref(&xref, path.c_str(), nullptr) == 0) {
        walk_document(xref);
        rvpdfs_free_xref(xref);
    }
    _exit(0);
}

class HostileFiles : public ::testing::TestWithParam<HostileFile> {};

TEST_P(HostileFiles, ReadAsQpdfReadsThem) {
    const HostileFile& c = GetParam();
    std::string path = fixture(c.name);
    std::string bytes = readFile<std::string>(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(run({"qpdf", "--check", path}).status, c.qpdf_check);

    Doc from_file;
    Doc from_mem;
    rvpdf_error code = rvpdfs_open_xref(&from_file.xref, path.c_str(), nullptr);
    EXPECT_EQ(open_mem(from_mem, bytes), code);
    if (!c.opens) {
        EXPECT_LT(code, 0);
        EXPECT_EQ(from_file.xref, nullptr);
        EXPECT_EQ(from_mem.xref, nullptr);
        return;
    }
    ASSERT_EQ(code, 0);
    DocumentWalk walk = walk_document(from_file.xref);
    EXPECT_EQ(walk_document(from_mem.xref).trace, walk.trace);

    ProgramResult npages = run({"qpdf", "--show-npages", path});
    ASSERT_TRUE(npages.status == 0 || npages.status == 3) << npages.output;
    EXPECT_EQ(walk.pages, std::stoi(npages.output));

    for (int num : c.same) {
        SCOPED_TRACE(num);
        std::string shown = run({"qpdf", "--show-object=" + std::to_string(num), path}).output;
        rvpdf_obj* obj;
        ASSERT_EQ(rvpdfs_load_object(&obj, from_file.xref, num, 0), 0);
        std::string ours = qpdf_unparse(obj);
        rvpdf_drop_obj(obj);
        if (rvpdfs_is_stream(from_file.xref, num, 0))
            ours = "Object is stream.  Dictionary:\n" + ours;
        ours += "\n";
        EXPECT_TRUE(ours == shown) << first_difference(ours, shown);
    }
    for (int num : c.fail) {
        SCOPED_TRACE(num);
        std::string warnings = run({"qpdf", "--show-object=" + std::to_string(num), path}).error;
        EXPECT_NE(warnings.find("(object " + std::to_string(num) + " 0"), std::string::npos)
            << warnings;
        rvpdf_obj* obj;
        EXPECT_LT(rvpdfs_load_object(&obj, from_file.xref, num, 0), 0);
    }
}

TEST_P(HostileFiles, AskForMemoryInProportionToTheFile) {
    EXPECT_EXIT(walk_within_memory_cap(fixture(GetParam().name)), ::testing::ExitedWithCode(0), "");
}

// Inputs that reach the repair, the security handler and the fax decoder with values far beyond
// their data: each opens and walks within the memory cap, or is refused.
TEST(HostileInputs, RepairDecryptionAndFaxAskForMemoryInProportion) {
    const std::string catalog =
        "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    auto no_xref = [&](const std::string& body) {
        return "%PDF-1.4\n" + catalog + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    };
    auto objstm = [&](const std::string& header) {
        std::string data = header + " 4\n";
        return no_xref("3 0 obj\n<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) +
                       " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                       "\nendstream\nendobj\n");
    };
    // All-white rows of G4 data: a bit a row.
    std::string white(1024, '\xFF');
    const std::string encrypt =
        " /O <" + std::string(64, 'A') + "> /U <" + std::string(64, 'B') + "> /P -4";
    const struct {
        const char* name;
        std::string pdf;
    } cases[] = {
        {"object 2147483647", no_xref("2147483647 0 obj\n1\nendobj\n")},
        {"object 8388607", no_xref("8388607 0 obj\n1\nendobj\n")},
        {"object -5", no_xref("-5 0 obj\n1\nendobj\n")},
        {"object-stream member 2000000000", objstm("2000000000 0")},
        {"object-stream member -1", objstm("-1 0")},
        {"object-stream member 8000000", objstm("8000000 0")},
        {"fax of 2^20 columns and 2^31 rows",
         build_pdf({"<< /Type /Catalog >>",
                    "<< /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1048576 /Rows "
                    "2147483647 >> /Length 1024 >>\nstream\n" +
                        white + "\nendstream"},
                   "/Root 1 0 R")},
        {"fax of 2^30 columns",
         build_pdf({"<< /Type /Catalog >>",
                    "<< /Filter /CCF /DecodeParms << /Columns 1073741824 /Rows 1073741824 >> "
                    "/Length 1024 >>\nstream\n" +
                        white + "\nendstream"},
                   "/Root 1 0 R")},
        {"crypt filter of 4096 bits",
         build_pdf({"<< /Type /Catalog >>",
                    "<< /Filter /Standard /V 4 /R 4 /CF << /StdCF << /CFM /V2 /Length 4096 >> >> "
                    "/StmF /StdCF /StrF /StdCF" +
                        encrypt + " >>"},
                   "/Root 1 0 R /Encrypt 2 0 R")},
        {"revision 99",
         build_pdf({"<< /Type /Catalog >>", "<< /Filter /Standard /V 2 /R 99" + encrypt + " >>",
                    "<< /Length 4 >>\nstream\nabcd\nendstream"},
                   "/Root 1 0 R /Encrypt 2 0 R")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("hostile.pdf");
        writeFile(path, c.pdf);
        EXPECT_EXIT(walk_within_memory_cap(path), ::testing::ExitedWithCode(0), "");
    }
}

// The committed files are what the fixture maker writes today; the others are fuzz findings, kept
// as found.
TEST(HostileFileFixtures, AreWhatTheFixtureMakerWrites) {
    TempDir dir;
    ASSERT_EQ(fixture_tool({"hostile", dir.path().string()}).status, 0);
    for (const HostileFile& c : kFiles) {
        if (c.made) {
            EXPECT_TRUE(readFile(dir.file(c.name)) == readFile(fixture(c.name))) << c.name;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<HostileFile>& info) {
    std::string name = info.param.name;
    name = name.substr(0, name.rfind('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileFiles, ::testing::ValuesIn(kFiles), case_name);

}  // namespace
