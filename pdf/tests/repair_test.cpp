// Repair of damaged documents: damaged copies of real files read as qpdf, which rebuilds them too,
// reads them; the rebuilt table follows the scan; hostile headers are bounded.
#include <gtest/gtest.h>

#include <cstring>

#include "objects/repair.h"
#include "objects/stream.h"
#include "pdf_test_util.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// One damaged copy to make and the file its dump is judged against.
struct Damage {
    const char* source;  // "seed", or "objstm": the seed with object streams
    const char* kind;    // of the fixture maker's damage
    bool qpdf_reads;     // else compared with the undamaged source
};

// The rows marked false are all object-stream files. For them the undamaged source is the
// reference, because qpdf's reading of the damaged copy does not serve as one.
const Damage kDamages[] = {
    {"seed", "noxref", true},   {"seed", "shifted", true},     {"seed", "junk", true},
    {"seed", "shortlen", true}, {"seed", "nowhere", true},     {"objstm", "shifted", false},
    {"objstm", "junk", true},   {"objstm", "shortlen", false}, {"objstm", "nowhere", false},
};

TEST(Repair, DamagedCopiesReadAsQpdfReadsThem) {
    TempDir dir;
    std::string seed = dir.file("seed.pdf");
    std::string objstm = dir.file("objstm.pdf");
    ASSERT_EQ(fixture_tool({"seed", seed}).status, 0);
    // Rewrites the seed with its objects packed into object streams, so that the repair also has
    // to find compressed members.
    ASSERT_EQ(run({"qpdf", "--object-streams=generate", seed, objstm}).status, 0);
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(std::string(d.source) + " " + d.kind);
        std::string source = std::string(d.source) == "seed" ? seed : objstm;
        std::string damaged = dir.file("damaged.pdf");
        ASSERT_EQ(fixture_tool({"damaged", d.kind, source, damaged}).status, 0);
        // Set up before the open to catch the repair message, and destroyed after doc, so the sink
        // stays valid while the document is freed.
        ReportCapture report;
        Doc doc;
        ASSERT_EQ(rvpdfs_open_xref(&doc.xref, damaged.c_str(), nullptr), 0);
        EXPECT_TRUE(doc.xref->repaired);
        EXPECT_TRUE(report.has("trying to repair"));
        std::string json = dir.file("ours.json");
        writeFile(json, dump_document(doc.xref));
        // Given the damaged file, qpdf does its own rebuild and the two repairs are compared;
        // given the source, our repair must recover the original content.
        ProgramResult r = compare_tool({d.qpdf_reads ? damaged : source, json});
        EXPECT_EQ(r.status, 0) << r.output << r.error;
        if (!d.qpdf_reads) {
            // Confirms that qpdf really objects to the copy, which is why the row uses the source
            // instead.
            EXPECT_NE(run({"qpdf", "--check", damaged}).status, 0);
        }
    }
}

// A file of the given objects with no cross-reference data at all.
std::string without_xref(const std::string& body) {
    // With no table and no startxref the open has to scan for object headers. The trailer also
    // lacks /Size, so a value found there later was put in by the repair.
    return "%PDF-1.4\n" + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// These take numbers 1 and 2, so with entry 0 the table has length 3 before a case adds its own
// objects.
const std::string kCatalog = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
const std::string kPages = "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";

std::string text_of(rvpdfs_xref* xref, int num) {
    rvpdf_obj* obj;
    // Only generation 0 is asked for. The error text cannot be mistaken for a value, since
    // dump_object never begins with a parenthesis.
    if (rvpdfs_load_object(&obj, xref, num, 0))
        return "(error)";
    std::string s = dump_object(obj);
    rvpdf_drop_obj(obj);
    return s;
}

// The table's length is the highest accepted number plus one: objects 1, 2 and 7 give 8. Numbers
// in the gap, such as 3, load as null, whereas a number past the end is an error. A rejected
// header leaves the length at 3, so a hostile number cannot make the table grow.
TEST(Repair, TableFromTheScan) {
    const struct {
        const char* name;
        std::string pdf;
        int size;
        std::vector<std::pair<int, std::string>> objects;  // number, our dump of it
        const char* warning;
    } cases[] = {
        {"every header found",
         without_xref(kCatalog + kPages + "7 0 obj\n(seven)\nendobj\n"),
         8,
         {{7, "\"b:736576656e\""}, {3, "null"}},
         nullptr},
        {"the later of two versions wins",
         without_xref(kCatalog + kPages + "5 0 obj\n(old)\nendobj\n5 0 obj\n(new)\nendobj\n"),
         6,
         {{5, "\"b:6e6577\""}},
         nullptr},
        {"junk before the header",
         std::string(70, 'J') + without_xref(kCatalog + kPages + "3 0 obj\n42\nendobj\n"),
         4,
         {{3, "42"}},
         nullptr},
        {"a stray parenthesis ends the scan",
         without_xref(kCatalog + kPages + "3 0 obj\n3\nendobj\n) 4 0 obj\n4\nendobj\n"),
         4,
         {{3, "3"}, {4, "(error)"}},
         "ignoring the rest of the file"},
        {"negative number skipped",
         without_xref(kCatalog + kPages + "-5 0 obj\n5\nendobj\n"),
         3,
         {{3, "(error)"}},
         "ignoring object header outside the object numbers (-5 0 R)"},
        {"number beyond the limit skipped",
         without_xref(kCatalog + kPages + "2147483647 0 obj\n5\nendobj\n"),
         3,
         {},
         "ignoring object header outside the object numbers (2147483647 0 R)"},
        {"number beyond the file's size skipped",
         without_xref(kCatalog + kPages + "8388607 0 obj\n5\nendobj\n"),
         3,
         {},
         "ignoring object header outside the object numbers (8388607 0 R)"},
        {"generation beyond 65535 skipped",
         without_xref(kCatalog + kPages + "3 65536 obj\n5\nendobj\n"),
         3,
         {},
         "ignoring object header outside the object numbers (3 65536 R)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture report;
        Doc doc;
        ASSERT_EQ(open_mem(doc, c.pdf), 0);
        EXPECT_TRUE(doc.xref->repaired);
        EXPECT_EQ(doc.xref->len, c.size);
        // The trailer's /Size must agree with the rebuilt table.
        EXPECT_EQ(rvpdf_to_int(rvpdf_dict_gets(doc.xref->trailer, "Size")), c.size);
        // Entry 0 is the free list's head, with the generation 65535 that build_pdf also writes.
        EXPECT_EQ(doc.xref->table[0].type, 'f');
        EXPECT_EQ(doc.xref->table[0].gen, 65535);
        for (const auto& [num, text] : c.objects) {
            EXPECT_EQ(text_of(doc.xref, num), text) << num;
        }
        if (c.warning) {
            EXPECT_TRUE(report.has(c.warning));
        }
    }
}

TEST(Repair, WrongLengthIsMeasured) {
    const std::string data = "0123456789abcdefghij";
    // The data has 20 bytes. The lengths tried stop inside it, run on into the endstream keyword,
    // reach beyond the file, and are negative.
    for (int length : {10, 30, 99999, -4}) {
        SCOPED_TRACE(length);
        std::string pdf =
            without_xref(kCatalog + kPages + "3 0 obj\n<< /Length " + std::to_string(length) +
                         " >>\nstream\n" + data + "\nendstream\nendobj\n");
        Doc doc;
        ASSERT_EQ(open_mem(doc, pdf), 0);
        rvpdf_buffer* buf;
        ASSERT_EQ(rvpdfs_load_raw_stream(&buf, doc.xref, 3, 0), 0);
        // Measured up to "endstream", the line end before it included, as qpdf measures it.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), size_t(buf->len)), data + "\n");
        rvpdf_drop_buffer(buf);
        // The measured length also replaces the wrong one in the object's dictionary: 20 bytes and
        // the line end make 21.
        EXPECT_EQ(rvpdf_to_int(rvpdf_dict_gets(doc.xref->table[3].obj, "Length")), 21);
    }
}

// An object stream of the given members (number, body), written as a plain object.
std::string objstm(int num, const std::vector<std::pair<std::string, std::string>>& members) {
    // The header pairs each number with its body's offset, counted from /First. For (four), 5 and
    // [6] as objects 4 to 6, the bodies with their newlines take 7, 2 and 4 bytes, so the header
    // is "4 0 5 7 6 9 ", /First is 12 and /Length is 12 + 13 = 25.
    std::string header;
    std::string data;
    for (const auto& [n, body] : members) {
        header += n + " " + std::to_string(data.size()) + " ";
        data += body + "\n";
    }
    return std::to_string(num) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(members.size()) +
           " /First " + std::to_string(header.size()) + " /Length " +
           std::to_string(header.size() + data.size()) + " >>\nstream\n" + header + data +
           "\nendstream\nendobj\n";
}

// Position in the file decides between a plain object and a stream member of the same number:
// whichever comes later wins. A bad member number gives a warning, yet the good member before it
// stays readable. A stream that lists its own number keeps its entry, and its other member still
// loads.
TEST(Repair, ObjectStreamMembers) {
    const struct {
        const char* name;
        std::string body;
        int size;
        std::vector<std::pair<int, std::string>> objects;
        const char* warning;
    } cases[] = {
        {"three members",
         objstm(3, {{"4", "(four)"}, {"5", "5"}, {"6", "[6]"}}),
         7,
         {{4, "\"b:666f7572\""}, {5, "5"}, {6, "[6]"}},
         nullptr},
        {"a plain object after the stream wins",
         objstm(3, {{"4", "(stream)"}}) + "4 0 obj\n(update)\nendobj\n",
         5,
         {{4, "\"b:757064617465\""}},
         nullptr},
        {"a member wins over a plain object before the stream",
         "4 0 obj\n(old)\nendobj\n" + objstm(3, {{"4", "(stream)"}}),
         5,
         {{4, "\"b:73747265616d\""}},
         nullptr},
        {"a member naming its own stream",
         objstm(3, {{"3", "(self)"}, {"4", "4"}}),
         5,
         {{4, "4"}},
         nullptr},
        {"a member number of 2000000000",
         objstm(3, {{"4", "4"}, {"2000000000", "5"}}),
         5,
         {{4, "4"}},
         "corrupt object stream (3 0 R)"},
        {"a negative member number",
         objstm(3, {{"-1", "4"}}),
         4,
         {},
         "corrupt object stream (3 0 R)"},
        {"a member beyond the table grows it",
         objstm(3, {{"9", "(nine)"}}),
         10,
         {{9, "\"b:6e696e65\""}, {8, "null"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture report;
        Doc doc;
        ASSERT_EQ(open_mem(doc, without_xref(kCatalog + kPages + c.body)), 0);
        // A valid member number can extend the table: 9 makes it 10 long, with 8 loading as null.
        // The number 2000000000 leaves it at 5.
        EXPECT_EQ(doc.xref->len, c.size);
        for (const auto& [num, text] : c.objects) {
            EXPECT_EQ(text_of(doc.xref, num), text) << num;
        }
        if (c.warning) {
            EXPECT_TRUE(report.has(c.warning));
        }
    }
}

// In a compressed entry ofs is the number of the containing stream and gen the position within it,
// so object 5 is stored as type 'o', ofs 3, gen 1. Loading a member depends on both.
TEST(Repair, MembersTakeTheirIndices) {
    Doc doc;
    ASSERT_EQ(open_mem(doc, without_xref(kCatalog + kPages +
                                         objstm(3, {{"4", "4"}, {"5", "5"}, {"6", "6"}}))),
              0);
    for (int i = 0; i < 3; i++) {
        const rvpdfs_xref_entry& x = doc.xref->table[4 + i];
        EXPECT_EQ(x.type, 'o');
        EXPECT_EQ(x.ofs, 3);
        EXPECT_EQ(x.gen, i);
    }
}

// A trailer without /Root or /Info takes the catalog and the document information it finds.
TEST(Repair, MissingRootAndInfoAreFound) {
    // There is no trailer keyword at all here. Object 3 has nothing but its /Producer entry to
    // mark it as document information.
    std::string pdf =
        "%PDF-1.4\n" + kCatalog + kPages + "3 0 obj\n<< /Producer (make) >>\nendobj\n%%EOF\n";
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    rvpdf_obj* root = rvpdf_dict_gets(doc.xref->trailer, "Root");
    rvpdf_obj* info = rvpdf_dict_gets(doc.xref->trailer, "Info");
    // Both entries must be references to the objects found, not copies of them, or no object
    // number could be read.
    EXPECT_EQ(rvpdf_to_num(root), 1);
    EXPECT_EQ(rvpdf_to_num(info), 3);
    EXPECT_STREQ(rvpdf_to_name(rvpdf_dict_gets(root, "Type")), "Catalog");
}

// A table whose offsets lead to other objects is rebuilt: the catalog must be where it points.
TEST(Repair, ShiftedOffsetsAreRebuilt) {
    std::string pdf =
        build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"},
                  "/Root 1 0 R");
    // The extra line goes in after the version line, so the file still begins with its header
    // while the objects, the table and the startxref target all lie 24 bytes later than recorded.
    // As a comment it adds no object.
    size_t line = pdf.find('\n') + 1;
    std::string shifted = pdf.substr(0, line) + "%shifted by these bytes\n" + pdf.substr(line);
    Doc doc;
    ASSERT_EQ(open_mem(doc, shifted), 0);
    EXPECT_TRUE(doc.xref->repaired);
    // The unshifted bytes serve as the control: a sound table must be used as it is, without a
    // rebuild.
    Doc intact;
    ASSERT_EQ(open_mem(intact, pdf), 0);
    EXPECT_FALSE(intact.xref->repaired);
}

// The same damaged bytes are opened by path and from memory. Equal table text means the scans
// found the same offsets and generations; equal dumps mean that the objects and stream data read
// through them agree too.
TEST(Repair, FileAndMemoryScanAlike) {
    TempDir dir;
    std::string seed = dir.file("seed.pdf");
    ASSERT_EQ(fixture_tool({"seed", seed}).status, 0);
    std::string damaged = dir.file("damaged.pdf");
    ASSERT_EQ(fixture_tool({"damaged", "shortlen", seed, damaged}).status, 0);
    Doc from_file;
    ASSERT_EQ(rvpdfs_open_xref(&from_file.xref, damaged.c_str(), nullptr), 0);
    Doc from_mem;
    // The temporary string may go after this call, since open_mem keeps its own copy in the Doc.
    ASSERT_EQ(open_mem(from_mem, readFile<std::string>(damaged)), 0);
    EXPECT_EQ(table_text(from_file.xref), table_text(from_mem.xref));
    EXPECT_EQ(dump_document(from_file.xref), dump_document(from_mem.xref));
}

}  // namespace
