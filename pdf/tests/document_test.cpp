// Opening documents: qpdf's variants of a seed document and incremental updates read as qpdf reads
// them; cross-reference edge cases; hostile files fail cleanly.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>

#include "objects/stream.h"
#include "pdf_test_util.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// Checks how documents are opened, loaded, updated and repaired. Files come from fixture tools and
// qpdf, from build_pdf, or from Builder, which appends objects, notes where each one starts and
// closes the file with a table or a cross-reference stream. They are then opened into a Doc, and
// the tests look at its table, the loaded objects and the lines caught by a ReportCapture, which
// must exist before the call it watches. Objects obtained by a load call are dropped by the
// caller, while those reached through dictionaries and arrays are borrowed and are not.
rvpdf_obj* trailer_get(Doc& doc, const char* key) {
    return rvpdf_dict_gets(doc.xref->trailer, key);
}

// Loads every object and every stream; returns how many loads failed.
int load_everything(rvpdfs_xref* xref) {
    int failures = 0;
    for (int num = 0; num < xref->len; num++) {
        rvpdf_obj* obj;
        // A nonzero code means failure, and then there is nothing to drop. The number is skipped
        // for the stream check too, so one bad object counts once.
        if (rvpdfs_load_object(&obj, xref, num, 0)) {
            failures++;
            continue;
        }
        rvpdf_drop_obj(obj);
        if (rvpdfs_is_stream(xref, num, 0)) {
            rvpdf_buffer* buf;
            if (rvpdfs_load_stream(&buf, xref, num, 0))
                failures++;
            else
                rvpdf_drop_buffer(buf);
        }
    }
    return failures;
}

// Builds files with classic tables or cross-reference streams, object streams included.
struct Builder {
    // For type 1, f2 is the byte offset and f3 the generation. For type 2, f2 is the number of the
    // object stream and f3 the index within it. Type 0 is a free entry.
    struct Entry {
        int type;
        long long f2;
        int f3;
    };
    // The header is part of out from the start, so out.size() is at any moment the file offset of
    // whatever is appended next.
    std::string out = "%PDF-1.7\n";
    // Ordered by object number, so the last key gives the highest number and with it the table
    // size.
    std::map<int, Entry> entries;

    void obj(int num, const std::string& body) {
        // The offset must be taken before the text is appended, as it has to point at the object's
        // number.
        entries[num] = {1, (long long)out.size(), 0};
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    }

    // An object stream holding the given members; dict_extra may override /N, /First or /Length.
    void objstm(int num, const std::vector<std::pair<int, std::string>>& members,
                const std::string& dict_extra = "") {
        std::string header;
        std::string body;
        for (size_t i = 0; i < members.size(); i++) {
            // The offset is the body's size before the member is added, counted from /First.
            // Members 2 "(first)" and 3 "(second)" give the header "2 0 3 8 ", because the first
            // takes 7 characters and a line end.
            header += std::to_string(members[i].first) + " " + std::to_string(body.size()) + " ";
            body += members[i].second + "\n";
            entries[members[i].first] = {2, num, int(i)};
        }
        std::string data = header + body;
        // The extra text stands after the computed keys, so a key repeated there is the later of
        // the two.
        std::string dict = "<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
                           std::to_string(header.size()) + " /Length " +
                           std::to_string(data.size()) + " " + dict_extra + " >>";
        // The stream is itself written as an ordinary object and so gets an entry of type 1.
        obj(num, dict + "\nstream\n" + data + "\nendstream");
    }

    // Ends the file with a cross-reference stream numbered num with /W [1 4 2].
    std::string xref_stream(int num, const std::string& extra, bool index_all = true) {
        int size = entries.empty() ? 1 : entries.rbegin()->first + 1;
        // The stream's own number may be the highest in the file, and its entry is added only
        // below, so the size is raised here to make room for it.
        if (num + 1 > size)
            size = num + 1;
        long long at = (long long)out.size();
        entries[num] = {1, at, 0};
        std::string rows;
        for (int i = 0; i < size; i++) {
            // Numbers nobody defined become free entries. Entry 0, the head of the free list,
            // carries generation 65535.
            Entry e = entries.count(i) ? entries[i] : Entry{0, 0, i == 0 ? 65535 : 0};
            // Each row takes 7 bytes, high byte first: one for the type, four for f2 and two for
            // f3. Offset 300 is written as 00 00 01 2C.
            rows += char(e.type);
            for (int s = 24; s >= 0; s -= 8)
                rows += char((e.f2 >> s) & 0xFF);
            rows += char((e.f3 >> 8) & 0xFF);
            rows += char(e.f3 & 0xFF);
        }
        out += std::to_string(num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
               " /W [1 4 2] " + (index_all ? "" : "") + extra + " /Length " +
               std::to_string(rows.size()) + " >>\nstream\n" + rows +
               "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        return out;
    }

    // Ends the file with a classic table and trailer. Such a table cannot name members of object
    // streams, so entries of type 2 are written as free.
    std::string classic(const std::string& extra) {
        int size = entries.empty() ? 1 : entries.rbegin()->first + 1;
        long long at = (long long)out.size();
        out += "xref\n0 " + std::to_string(size) + "\n";
        for (int i = 0; i < size; i++) {
            // An entry must be exactly 20 bytes, because readers find entries by multiplication:
            // 10 digits, a space, 5 digits, a space, the letter, a space and the line end.
            char line[32];
            if (entries.count(i) && entries[i].type == 1)
                snprintf(line, sizeof line, "%010lld 00000 n \n", entries[i].f2);
            else
                snprintf(line, sizeof line, "0000000000 %05d f \n", i == 0 ? 65535 : 0);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(size) + " " + extra + " >>\nstartxref\n" +
               std::to_string(at) + "\n%%EOF\n";
        return out;
    }
};

// The parameter is either an option handed to qpdf as it stands, or one of the two incremental
// names, which the test builds in its own steps.
class SeedVariants : public ::testing::TestWithParam<const char*> {};

// Every variant opens from a file and from memory with the same table, and every object, stream and
// trailer entry reads as qpdf reads it.
TEST_P(SeedVariants, ReadAsQpdfReadsThem) {
    TempDir dir;
    std::string seed = dir.file("seed.pdf");
    int status = fixture_tool({"seed", seed}).status;
    ASSERT_EQ(status, 0);
    std::string variant = GetParam();
    std::string pdf = dir.file("variant.pdf");
    if (variant == "incremental") {
        status = fixture_tool({"incremental", seed, pdf}).status;
    } else if (variant == "incremental-xref-stream") {
        // The update is appended to a file that qpdf has already written with object streams, so
        // the older revision has a cross-reference stream instead of a classic table.
        std::string generated = dir.file("generated.pdf");
        status = run({"qpdf", "--object-streams=generate", seed, generated}).status;
        ASSERT_EQ(status, 0);
        status = fixture_tool({"incremental", generated, pdf}).status;
    } else {
        status = run({"qpdf", variant, seed, pdf}).status;
    }
    ASSERT_EQ(status, 0);
    // qpdf must accept the file first, so that a badly made variant is not taken for a fault in
    // the library.
    ProgramResult check = run({"qpdf", "--check", pdf}, {}, {}, StandardError::InOutput);
    ASSERT_EQ(check.status, 0) << check.output;

    Doc from_file;
    ASSERT_EQ(rvpdfs_open_xref(&from_file.xref, pdf.c_str(), nullptr), 0);
    std::string bytes = readFile<std::string>(pdf);
    Doc from_mem;
    ASSERT_EQ(open_mem(from_mem, bytes), 0);
    EXPECT_EQ(table_text(from_file.xref), table_text(from_mem.xref));
    EXPECT_EQ(from_file.xref->version, 16);

    std::string dump = dir.file("ours.json");
    // The dump goes to a file because the comparison tool reads it from there next to the PDF. The
    // document opened from memory must then give the same dump byte for byte.
    writeFile(dump, dump_document(from_file.xref));
    ProgramResult diff = compare_tool({pdf, dump});
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_EQ(dump_document(from_mem.xref), readFile<std::string>(dump));

    // Finding the word at position 0 tests for a prefix, so both incremental variants are covered.
    if (variant.rfind("incremental", 0) == 0) {
        // The update redefines /Info: the newer revision wins.
        rvpdf_obj* info = trailer_get(from_file, "Info");
        EXPECT_EQ(std::string(rvpdf_to_str_buf(rvpdf_dict_gets(info, "Title"))),
                  "Revisione aggiornata");
        EXPECT_EQ(rvpdf_array_len(rvpdf_dict_gets(info, "Extra")), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Qpdf, SeedVariants,
                         ::testing::Values("--object-streams=disable", "--object-streams=generate",
                                           "--qdf", "--linearize", "incremental",
                                           "incremental-xref-stream"));

TEST(Document, NumbersAndVersionIgnoreTheProcessLocale) {
    const char* old = setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    ASSERT_NE(setlocale(LC_ALL, "it_IT.UTF-8"), nullptr) << "locale it_IT.UTF-8 missing";
    std::string pdf =
        build_pdf({"<< /Type /Catalog /Scale 1.5 /Neg -0.25 /Size 12 >>"}, "/Root 1 0 R", "1.7");
    Doc doc;
    rvpdf_error code = open_mem(doc, pdf);
    rvpdf_obj* catalog = nullptr;
    // Loads only after a successful open, so code keeps the first failure.
    if (!code)
        code = rvpdfs_load_object(&catalog, doc.xref, 1, 0);
    // The locale is put back before the results are asserted. A failing ASSERT returns at once and
    // would otherwise leave the Italian locale to the tests that follow.
    setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(code, 0);
    EXPECT_EQ(doc.xref->version, 17);
    EXPECT_DOUBLE_EQ(rvpdf_to_real(rvpdf_dict_gets(catalog, "Scale")), 1.5);
    EXPECT_DOUBLE_EQ(rvpdf_to_real(rvpdf_dict_gets(catalog, "Neg")), -0.25);
    rvpdf_drop_obj(catalog);
}

TEST(Document, VersionMarkers) {
    // The version is kept as ten times the major number plus the minor one, so 1.4 becomes 14.
    // Text after the number must not disturb it.
    struct Case {
        const char* version;
        int expected;
    } cases[] = {{"1.0", 10}, {"1.1", 11}, {"1.2", 12}, {"1.3", 13}, {"1.4", 14},
                 {"1.5", 15}, {"1.6", 16}, {"1.7", 17}, {"2.0", 20}, {"1.7 %comment", 17}};
    for (const Case& c : cases) {
        Doc doc;
        ASSERT_EQ(open_mem(doc, build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R", c.version)), 0)
            << c.version;
        EXPECT_EQ(doc.xref->version, c.expected) << c.version;
    }
}

TEST(Document, LaterStartxrefWins) {
    std::string pdf = build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R");
    // A bogus startxref earlier in the last 1024 bytes is ignored.
    size_t at = pdf.rfind("startxref");
    // The insertion comes after the table, so the offset in the real startxref stays right.
    pdf.insert(at, "%startxref 5\n");
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    EXPECT_EQ(doc.xref->startxref, int(pdf.rfind("xref\n0 ")));
}

TEST(Document, SubsectionWithFirstEntryOnItsLine) {
    std::string pdf = build_pdf({"<< /Type /Catalog >>", "(two)"}, "/Root 1 0 R");
    size_t at = pdf.find("0 3\n0000000000 65535 f \n");
    ASSERT_NE(at, std::string::npos);
    // A space takes the place of the line end after "0 3", so the first entry follows on the same
    // line. The length does not change, and the offsets in the table still hold.
    pdf.replace(at, 4, "0 3 ");
    // The entry begins 4 characters after the match, and its first 18 run up to the letter f. The
    // 2 after that, a space and a line end, become a carriage return and a line end, so the entry
    // keeps its 20 bytes.
    pdf.replace(at + 4 + 18, 2, "\r\n");
    int startxref = int(pdf.rfind("xref\n0 "));
    pdf.replace(pdf.rfind("startxref\n") + 10, std::string::npos,
                std::to_string(startxref) + "\n%%EOF\n");
    ReportCapture report;
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    EXPECT_TRUE(report.has("broken xref section. proceeding anyway."));
    EXPECT_EQ(doc.xref->table[0].type, 'f');
    EXPECT_EQ(doc.xref->table[2].type, 'n');
    rvpdf_obj* two;
    ASSERT_EQ(rvpdfs_load_object(&two, doc.xref, 2, 0), 0);
    EXPECT_STREQ(rvpdf_to_str_buf(two), "two");
    rvpdf_drop_obj(two);
}

// The trailer promises 12 entries, but the second subsection covers objects 10 to 14. The table
// must grow to 15, and object 11, inside that subsection, must still load.
TEST(Document, SubsectionBeyondSizeGrowsTheTable) {
    Builder b;
    b.obj(1, "<< /Type /Catalog >>");
    b.obj(11, "(eleven)");
    std::string pdf = b.out;
    long long at = (long long)pdf.size();
    char e1[32], e11[32];
    snprintf(e1, sizeof e1, "%010lld 00000 n \n", b.entries[1].f2);
    snprintf(e11, sizeof e11, "%010lld 00000 n \n", b.entries[11].f2);
    pdf += std::string("xref\n0 2\n0000000000 65535 f \n") + e1 + "10 5\n0000000000 00000 f \n" +
           e11 + "0000000000 00000 f \n0000000000 00000 f \n0000000000 00000 f \n" +
           "trailer\n<< /Size 12 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    ReportCapture report;
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    EXPECT_TRUE(report.has("broken xref section, proceeding anyway."));
    EXPECT_EQ(doc.xref->len, 15);
    rvpdf_obj* eleven;
    ASSERT_EQ(rvpdfs_load_object(&eleven, doc.xref, 11, 0), 0);
    EXPECT_STREQ(rvpdf_to_str_buf(eleven), "eleven");
    rvpdf_drop_obj(eleven);
}

TEST(Document, XrefStreamFieldWidths) {
    // /W [1 2 1]: 02 00 07 00 is object stream 7, index 0; /W [0 2 0]: type 'n', generation 0.
    for (int variant = 0; variant < 2; variant++) {
        std::string pdf = "%PDF-1.5\n";
        size_t catalog = pdf.size();
        pdf += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
        size_t at = pdf.size();
        std::string rows;
        // Appends one table row, given as its separate bytes.
        auto put = [&](std::initializer_list<int> bytes) {
            for (int c : bytes)
                rows += char(c);
        };
        std::string w;
        if (variant == 0) {
            w = "[1 2 1]";
            put({0, 0, 0, 255});
            // Offsets are split into a high and a low byte. The catalog follows the 9-byte header,
            // so its row is 01 00 09 00.
            put({1, int(catalog >> 8), int(catalog & 0xFF), 0});
            put({2, 0, 7, 0});
            put({1, int(at >> 8), int(at & 0xFF), 0});
        } else {
            w = "[0 2 0]";
            put({0, 0});
            put({int(catalog >> 8), int(catalog & 0xFF)});
            put({0, 0});
            put({int(at >> 8), int(at & 0xFF)});
        }
        pdf += "3 0 obj\n<< /Type /XRef /Size 4 /W " + w + " /Root 1 0 R /Length " +
               std::to_string(rows.size()) + " >>\nstream\n" + rows +
               "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        Doc doc;
        rvpdf_error code = open_mem(doc, pdf);
        if (variant == 0) {
            ASSERT_EQ(code, 0);
            EXPECT_EQ(doc.xref->table[2].type, 'o');
            // For an entry of type 'o', ofs holds the number of the object stream and gen the
            // index within it, not an offset and a generation. Stream 7 does not exist here, which
            // does not matter as the entry is never loaded.
            EXPECT_EQ(doc.xref->table[2].ofs, 7);
            EXPECT_EQ(doc.xref->table[2].gen, 0);
        } else {
            // Without a type field entry 0 is in use too, so the table fails its check and the
            // file is rebuilt by scanning it.
            ASSERT_EQ(code, 0);
            EXPECT_TRUE(doc.xref->repaired);
            EXPECT_EQ(doc.xref->table[1].type, 'n');
        }
    }
}

TEST(Document, TypeFieldAbsentMeansInUse) {
    // /Index [1 3] leaves entry 0 to the classic section behind /Prev.
    Builder b;
    b.obj(1, "<< /Type /Catalog >>");
    b.obj(2, "(two)");
    std::string pdf = b.classic("/Root 1 0 R");
    // The finished classic file becomes the older revision, and /Prev leads from the new stream
    // back to its table.
    int prev = int(pdf.rfind("xref\n0 "));
    size_t at = pdf.size();
    std::string rows;
    // Rows for objects 1, 2 and 3, the last being the stream itself. Two bytes each make the 6
    // given as /Length.
    for (long long ofs : {b.entries[1].f2, b.entries[2].f2, (long long)at})
        rows += std::string(1, char(ofs >> 8)) + char(ofs & 0xFF);
    pdf += "3 0 obj\n<< /Type /XRef /Size 4 /W [0 2 0] /Index [1 3] /Prev " + std::to_string(prev) +
           " /Root 1 0 R /Length 6 >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(at) + "\n%%EOF\n";
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    EXPECT_EQ(doc.xref->table[2].type, 'n');
    EXPECT_EQ(doc.xref->table[2].gen, 0);
    EXPECT_EQ(doc.xref->table[2].ofs, int(b.entries[2].f2));
}

TEST(Document, FreeObjectsAndWrongNumbers) {
    Builder b;
    b.obj(1, "<< /Type /Catalog >>");
    b.obj(2, "(two)");
    std::string pdf = b.classic("/Root 1 0 R");
    // Entry 3 is free; make entry 2 point at object 1.
    char wrong[32];
    snprintf(wrong, sizeof wrong, "%010lld 00000 n \n", b.entries[1].f2);
    char right[32];
    snprintf(right, sizeof right, "%010lld 00000 n \n", b.entries[2].f2);
    // Both lines are 20 bytes long, so the exchange moves nothing else in the file.
    pdf.replace(pdf.find(right), 20, wrong);
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    ReportCapture report;
    rvpdf_obj* obj;
    // The object found at the offset names its own number, and a mismatch fails the load instead
    // of returning the wrong object.
    EXPECT_EQ(rvpdfs_load_object(&obj, doc.xref, 2, 0), -1);
    EXPECT_TRUE(report.has("found object (1 0 R) instead of (2 0 R)"));
    // A free entry is no error: it loads as the null object. A number past the end of the table,
    // such as 99 below, does fail.
    ASSERT_EQ(rvpdfs_load_object(&obj, doc.xref, 0, 0), 0);
    EXPECT_TRUE(rvpdf_is_null(obj));
    rvpdf_drop_obj(obj);
    EXPECT_EQ(rvpdfs_load_object(&obj, doc.xref, 99, 0), -1);
    EXPECT_TRUE(report.has("object out of range (99 0 R); xref size 3"));
}

TEST(Document, ResolvedReferencesAndStreamsReadThroughTheDocument) {
    Builder b;
    b.obj(1, "<< /Type /Catalog /Data 2 0 R /Missing 9 0 R >>");
    // The length is itself a reference and resolves to 7, the size of "414243>". The hex digits
    // decode to ABC and the > marks the end of the data.
    b.obj(2, "<< /Length 3 0 R /Filter /AHx >>\nstream\n414243>\nendstream");
    b.obj(3, "7");
    b.obj(4, "<< /Type /Sig >>");
    Doc doc;
    ASSERT_EQ(open_mem(doc, b.classic("/Root 1 0 R")), 0);
    rvpdf_obj* root = trailer_get(doc, "Root");
    EXPECT_TRUE(rvpdf_is_dict(root));
    // The type test looks through the reference, while the value stays a reference, so both checks
    // hold for the same object.
    EXPECT_TRUE(rvpdf_is_indirect(root));
    // A reference to an object that does not exist resolves to itself.
    rvpdf_obj* missing = rvpdf_dict_gets(root, "Missing");
    EXPECT_FALSE(rvpdf_is_dict(missing));
    EXPECT_TRUE(rvpdfs_is_stream(doc.xref, 2, 0));
    EXPECT_FALSE(rvpdfs_is_stream(doc.xref, 4, 0));
    // A number outside the table is answered with false.
    EXPECT_FALSE(rvpdfs_is_stream(doc.xref, 40, 0));
    rvpdf_buffer* buf;
    ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, 2, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), size_t(buf->len)), "ABC");
    rvpdf_drop_buffer(buf);
    // The raw form leaves the filter unapplied, so the digits and the end mark come back as
    // stored.
    ASSERT_EQ(rvpdfs_load_raw_stream(&buf, doc.xref, 2, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), size_t(buf->len)), "414243>");
    rvpdf_drop_buffer(buf);
    EXPECT_EQ(rvpdfs_load_stream(&buf, doc.xref, 4, 0), -1);
}

TEST(Document, UpdatedObjectsReplaceCachedOnes) {
    Doc doc;
    ASSERT_EQ(open_mem(doc, build_pdf({"<< /Type /Catalog >>", "(old)"}, "/Root 1 0 R")), 0);
    rvpdf_obj* fresh = rvpdf_new_string("new", 3);
    rvpdfs_update_object(doc.xref, 2, 0, fresh);
    // Dropped straight after the update. The load below works only if the table holds a reference
    // of its own.
    rvpdf_drop_obj(fresh);
    rvpdf_obj* obj;
    ASSERT_EQ(rvpdfs_load_object(&obj, doc.xref, 2, 0), 0);
    EXPECT_STREQ(rvpdf_to_str_buf(obj), "new");
    rvpdf_drop_obj(obj);
    ReportCapture report;
    rvpdfs_update_object(doc.xref, 7, 0, trailer_get(doc, "Root"));
    EXPECT_TRUE(report.has("object out of range (7 0 R); xref size 3"));
}

TEST(Document, StreamWithoutLengthReadsEmpty) {
    Doc doc;
    ASSERT_EQ(open_mem(doc, build_pdf({"<< /Type /Catalog >>", "<< >>\nstream\nabc\nendstream"},
                                      "/Root 1 0 R")),
              0);
    rvpdf_buffer* buf;
    // The load succeeds with no data. The reader goes by /Length and does not search for
    // endstream.
    ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, 2, 0), 0);
    EXPECT_EQ(buf->len, 0);
    rvpdf_drop_buffer(buf);
}

// Object-stream members are cached once; a later load of the same stream never replaces them.
TEST(Document, ObjectStreamMembersAreNeverReplaced) {
    Builder b;
    b.obj(1, "<< /Type /Catalog /Kids [2 0 R 3 0 R] >>");
    b.objstm(5, {{2, "(first)"}, {3, "(second)"}});
    b.entries[4] = {2, 5, 2};  // listed in stream 5, but not in it
    Doc doc;
    ASSERT_EQ(open_mem(doc, b.xref_stream(6, "/Root 1 0 R")), 0);
    rvpdf_obj* kids = rvpdf_dict_gets(trailer_get(doc, "Root"), "Kids");
    // Resolving this reference reads object stream 5. The pointer is borrowed, so it remains valid
    // only as long as the cached member is not replaced.
    rvpdf_obj* first = rvpdf_resolve_hook(rvpdf_array_get(kids, 0));
    ASSERT_TRUE(rvpdf_is_string(first));
    ReportCapture report;
    rvpdf_obj* obj;
    // The entry asks for index 2 of a stream with two members. The load fails, and it must do so
    // without disturbing the members already cached.
    EXPECT_EQ(rvpdfs_load_object(&obj, doc.xref, 4, 0), -1);
    EXPECT_TRUE(report.has("object (4 0 R) was not found in its object stream"));
    // The borrowed pointer still names the same live object.
    EXPECT_EQ(rvpdf_resolve_hook(rvpdf_array_get(kids, 0)), first);
    EXPECT_STREQ(rvpdf_to_str_buf(first), "first");
    ASSERT_EQ(rvpdfs_load_object(&obj, doc.xref, 3, 0), 0);
    EXPECT_STREQ(rvpdf_to_str_buf(obj), "second");
    rvpdf_drop_obj(obj);
}

// Member offsets need not ascend in the header, and members may overlap: each is read at its own
// offset.
TEST(Document, ObjectStreamMembersInAnyOrder) {
    Builder b;
    b.obj(1, "<< /Type /Catalog >>");
    // The header is 12 characters long, which becomes /First. Object 3 lies at offset 6, after
    // "(two) ", while objects 2 and 4 share offset 0 and so both read as "two".
    std::string header = "3 6 2 0 4 0 ";
    std::string data = header + "(two) (three)";
    b.obj(5, "<< /Type /ObjStm /N 3 /First " + std::to_string(header.size()) + " /Length " +
                 std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    // The last value is the position of the number in the header and not the order of the data: 3
    // comes first, then 2, then 4.
    b.entries[2] = {2, 5, 1};
    b.entries[3] = {2, 5, 0};
    b.entries[4] = {2, 5, 2};
    Doc doc;
    ASSERT_EQ(open_mem(doc, b.xref_stream(6, "/Root 1 0 R")), 0);
    for (auto [num, text] : {std::pair{3, "three"}, {2, "two"}, {4, "two"}}) {
        rvpdf_obj* obj;
        ASSERT_EQ(rvpdfs_load_object(&obj, doc.xref, num, 0), 0) << num;
        EXPECT_STREQ(rvpdf_to_str_buf(obj), text) << num;
        rvpdf_drop_obj(obj);
    }
}

// The field opens tells whether the file can be read by its own tables. When it is false, the file
// must be either refused or rebuilt by scanning. The names matter as well, since
// HostileObjectStreamsFailTheirLoads picks its cases by them.
struct HostileCase {
    const char* name;
    std::string pdf;
    bool opens;
};

// Builds balanced arrays: a depth of 3 gives "[[[]]]". At 100000 levels a parser that recursed
// without a limit would use up the stack.
std::string deep_nesting(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;
    std::string base = build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R");
    // Changes to the trailer come after the table, so this offset also holds for the files made
    // with with_trailer.
    int xref_at = int(base.rfind("xref\n0 "));
    auto with_trailer = [&](const std::string& extra) {
        return build_pdf({"<< /Type /Catalog >>"}, extra);
    };

    cases.push_back(
        {"nesting in trailer", with_trailer("/Root 1 0 R /Deep " + deep_nesting(100000)), false});
    // Every section is read once, so a loop in the chain ends by itself.
    cases.push_back(
        {"prev to itself", with_trailer("/Root 1 0 R /Prev " + std::to_string(xref_at)), true});
    {
        // Two sections whose /Prev point at each other; the first /Prev is written with a fixed
        // width, so that filling it in moves nothing.
        std::string pdf = base;
        std::string first_trailer = "<< /Size 2 /Root 1 0 R >>";
        size_t t = pdf.find(first_trailer);
        // Ten zeros keep the place for an offset that is known only once the second section's
        // position is fixed.
        pdf.replace(t, first_trailer.size(), "<< /Size 2 /Root 1 0 R /Prev 0000000000 >>");
        // Taken after the trailer has been lengthened; an earlier value would point short of the
        // second section.
        int second = int(pdf.size());
        pdf += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 /Root 1 0 R /Prev " +
               std::to_string(xref_at) + " >>\nstartxref\n" + std::to_string(second) + "\n%%EOF\n";
        char prev[11];
        snprintf(prev, sizeof prev, "%010d", second);
        pdf.replace(pdf.find("0000000000 >>"), 10, prev);
        cases.push_back({"two-offset prev cycle", pdf, true});
    }
    // The trailer now has two /Size keys, the right one and then this one. It is the largest int,
    // so adding 1 to it or multiplying it by an entry size would overflow.
    cases.push_back({"size 2147483647",
                     build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R /Size 2147483647"), false});
    cases.push_back(
        {"size -1", build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R /Size -1"), false});
    cases.push_back({"size beyond 32 bits",
                     build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R /Size 99999999999"), false});
    {
        std::string pdf = base;
        // The subsection promises two billion entries where only two follow.
        pdf.replace(pdf.find("0 2\n0000000000"), 3, "0 2000000000");
        cases.push_back({"subsection 0 2000000000", pdf, false});
    }
    {
        std::string pdf = base;
        // Start plus count is 2147483002, which still fits an int, so checking that sum for
        // overflow alone would not stop a table of this length.
        pdf.replace(pdf.find("0 2\n0000000000"), 3, "2147483000 2");
        cases.push_back({"subsection start near the int limit", pdf, false});
    }
    {
        Builder b;
        b.obj(1, "<< /Type /Catalog >>");
        cases.push_back(
            {"index beyond size", b.xref_stream(2, "/Root 1 0 R /Index [0 3 5 1000]"), false});
    }
    {
        Builder b;
        b.obj(1, "<< /Type /Catalog >>");
        cases.push_back(
            {"negative field width", b.xref_stream(2, "/Root 1 0 R /W [1 -4 2]"), false});
    }
    {
        Builder b;
        b.obj(1, "<< /Type /Catalog /A 3 0 R >>");
        b.entries[2] = {2, 5, 0};
        // Object 4, which gives the member count, is a member of this same stream. Reading the
        // stream needs the count, and finding the count needs the stream, so the loader has to
        // notice the circle.
        b.objstm(5, {{3, "(member)"}, {4, "7"}}, "/N 4 0 R");
        cases.push_back({"object stream /N inside itself", b.xref_stream(6, "/Root 1 0 R"), true});
    }
    {
        Builder b;
        b.obj(1, "<< /Type /Catalog /A 3 0 R >>");
        // The same circle by way of /Length: the number of bytes to read is stored among those
        // bytes.
        b.objstm(5, {{3, "(member)"}, {4, "40"}}, "/Length 4 0 R");
        cases.push_back(
            {"object stream /Length inside itself", b.xref_stream(6, "/Root 1 0 R"), true});
    }
    {
        // A chain of object streams each of whose /Length lies in the next one.
        Builder b;
        b.obj(1, "<< /Type /Catalog >>");
        const int chain = 60;
        for (int i = 0; i < chain; i++) {
            int stm = 100 + i;
            // Stream 100 takes its length from object 301, which lies in stream 101, whose length
            // is object 302 in stream 102, and so on. Loading object 200 would therefore open 60
            // streams inside one another. The last one asks for object 360, which has no entry.
            b.objstm(stm, {{200 + i, std::to_string(i)}, {300 + i, "40"}},
                     "/Length " + std::to_string(301 + i) + " 0 R");
        }
        cases.push_back({"long object stream chain", b.xref_stream(400, "/Root 1 0 R"), true});
    }
    {
        std::string stream =
            "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 64 >> /Length 0 >>\n"
            "stream\n\nendstream";
        cases.push_back(
            {"colors 64", build_pdf({"<< /Type /Catalog >>", stream}, "/Root 1 0 R"), true});
        // A row would take 2^30 * 32 * 16 = 2^39 bits, or 2^36 bytes, far beyond 32-bit
        // arithmetic. With /Length 0 the parameters alone are put to the test.
        stream =
            "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 1073741824 /Colors 32 "
            "/BitsPerComponent 16 >> /Length 0 >>\nstream\n\nendstream";
        cases.push_back(
            {"columns 2^30", build_pdf({"<< /Type /Catalog >>", stream}, "/Root 1 0 R"), true});
    }
    {
        // 9-bit codes: clear, 'A', then 300 while the next free code is 259.
        std::string lzw = {char(0x80), char(0x10), char(0x65), char(0x90), char(0x10)};
        std::string stream = "<< /Filter /LZWDecode /Length " + std::to_string(lzw.size()) +
                             " >>\nstream\n" + lzw + "\nendstream";
        cases.push_back({"lzw code beyond the table",
                         build_pdf({"<< /Type /Catalog >>", stream}, "/Root 1 0 R"), true});
    }
    {
        // Three bytes of data under a length of 700 million; a buffer reserved from the stated
        // length would be huge.
        std::string stream = "<< /Filter /FlateDecode /Length 700000000 >>\nstream\nxyz\nendstream";
        cases.push_back(
            {"length 700000000", build_pdf({"<< /Type /Catalog >>", stream}, "/Root 1 0 R"), true});
    }
    // The table is sound and opening does not depend on these objects, so the nesting is met only
    // when they are loaded.
    cases.push_back({"nesting in object",
                     build_pdf({"<< /Type /Catalog >>", deep_nesting(100000),
                                "<<" + std::string(300, '[') + ">>"},
                               "/Root 1 0 R"),
                     true});
    {
        std::string pdf = base;
        // Everything from the number to the end of the file is replaced, so the offset points past
        // the last byte.
        pdf.replace(pdf.rfind("startxref\n") + 10, std::string::npos, "99999999\n%%EOF\n");
        cases.push_back({"startxref beyond the file", pdf, false});
    }
    return cases;
}

// Hostile files fail with a negative code or open; loading everything never aborts, hangs or leaks.
TEST(Document, HostileInputs) {
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        Doc doc;
        rvpdf_error code = open_mem(doc, c.pdf);
        // A file whose tables cannot be read is rebuilt by scanning it, or refused.
        if (!c.opens && code) {
            // A refusal gives a negative code and leaves no document behind.
            EXPECT_LT(code, 0);
            EXPECT_EQ(doc.xref, nullptr);
            continue;
        }
        ASSERT_EQ(code, 0);
        // Works in both directions: a file marked as readable must not have gone through repair,
        // and one that is not must have.
        EXPECT_EQ(doc.xref->repaired, !c.opens);
        // The count of failures is not checked, since such objects may well fail. What matters is
        // that the loop comes to its end.
        load_everything(doc.xref);
    }
}

TEST(Document, HostileObjectStreamsFailTheirLoads) {
    for (const HostileCase& c : hostile_cases()) {
        std::string name = c.name;
        if (name.find("object stream") == std::string::npos &&
            name.find("chain") == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        Doc doc;
        ASSERT_EQ(open_mem(doc, c.pdf), 0);
        rvpdf_obj* obj;
        // Object 200 is a member of the first stream in the chain, and object 3 lies in stream 5
        // in the two circular cases.
        int member = name.find("chain") != std::string::npos ? 200 : 3;
        EXPECT_LT(rvpdfs_load_object(&obj, doc.xref, member, 0), 0);
    }
}

// A chain that leads back into itself is read all the same, but noted as damage; a /Prev shared
// by a hybrid table and its stream is no loop.
TEST(Document, PrevChainLoopIsNoted) {
    std::string base = build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R");
    int xref_at = int(base.rfind("xref\n0 "));
    // The field loop is the expected prev_loop flag. All four files must open, so the flag reports
    // the damage without refusing the file.
    struct Case {
        const char* name;
        std::string pdf;
        int loop;
    } cases[] = {
        {"prev to itself",
         build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R /Prev " + std::to_string(xref_at)), 1},
        {"one section", base, 0},
        {"hybrid, shared /Prev",
         readFile<std::string>(std::string(NEXA_SOURCE_DIR) +
                               "/pdf/tests/fixtures/hybrid-shared-prev.pdf"),
         0},
        {"hybrid, /Prev skipping a revision",
         readFile<std::string>(std::string(NEXA_SOURCE_DIR) +
                               "/pdf/tests/fixtures/hybrid-stream-prev-skips.pdf"),
         0},
    };
    for (const Case& c : cases) {
        Doc doc;
        ASSERT_EQ(open_mem(doc, c.pdf), 0) << c.name;
        EXPECT_EQ(doc.xref->prev_loop, c.loop) << c.name;
    }
}

TEST(Document, HugeLengthReadsOnlyWhatIsThere) {
    std::string stream = "<< /Length 700000000 >>\nstream\nxyz\nendstream";
    std::string pdf = build_pdf({"<< /Type /Catalog >>", stream}, "/Root 1 0 R");
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    rvpdf_buffer* buf;
    ASSERT_EQ(rvpdfs_load_raw_stream(&buf, doc.xref, 2, 0), 0);
    // The read ends with the file, so the result is shorter than the file itself, whatever /Length
    // says.
    EXPECT_LT(buf->len, int(pdf.size()));
    // Capacity stays within 1 MiB, which shows that the buffer is not reserved from the stated 700
    // million bytes.
    EXPECT_LE(buf->cap, 1 << 20);
    // Only the start is compared, because the bytes after the data may have been read along with
    // it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), 3), "xyz");
    rvpdf_drop_buffer(buf);
}

TEST(Document, DamagedFilesOpenThroughRepair) {
    std::string pdf = build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R");
    // Each file has one defect in its marker, its table or the way to it, while the objects stay
    // whole. Repair can therefore find them by scanning and must arrive at the same catalog.
    // Dropping the first character also shifts every offset by one.
    struct Case {
        const char* name;
        std::string pdf;
    } cases[] = {
        {"no version marker", pdf.substr(1)},
        {"no startxref", pdf.substr(0, pdf.rfind("startxref"))},
        {"prev to a damaged section", build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R /Prev 9")},
        {"first entry not free",
         [&] {
             std::string p = pdf;
             p.replace(p.find("65535 f"), 7, "65535 n");
             return p;
         }()},
        {"offset beyond the file",
         [&] {
             std::string p = pdf;
             // Entry 0 ends in "65535 f", so the first match is the entry of object 1. Going back
             // 10 characters reaches the start of its offset.
             size_t at = p.find(" 00000 n");
             p.replace(at - 10, 10, "0099999999");
             return p;
         }()},
    };
    for (const Case& c : cases) {
        ReportCapture report;
        Doc doc;
        ASSERT_EQ(open_mem(doc, c.pdf), 0) << c.name;
        EXPECT_TRUE(doc.xref->repaired) << c.name;
        EXPECT_TRUE(report.has("trying to repair")) << c.name;
        rvpdf_obj* root = rvpdf_dict_gets(doc.xref->trailer, "Root");
        EXPECT_STREQ(rvpdf_to_name(rvpdf_dict_gets(root, "Type")), "Catalog") << c.name;
    }
}

TEST(Document, UnreadableEncryptionIsRefused) {
    ReportCapture report;
    Doc doc;
    std::string pdf = build_pdf({"<< /Type /Catalog >>", "<< /Filter /Standard /V 1 /R 2 >>"},
                                "/Root 1 0 R /Encrypt 2 0 R");
    // A code of its own sets encryption apart from damage. The dictionary is found but lacks the
    // password entries, and the open fails without leaving a document.
    EXPECT_EQ(open_mem(doc, pdf), RVPDFS_ERROR_ENCRYPTED);
    EXPECT_EQ(doc.xref, nullptr);
    EXPECT_TRUE(report.has("encryption dictionary missing owner password"));
    EXPECT_TRUE(report.has("cannot decrypt document"));
}

TEST(Document, TruncatedFiles) {
    TempDir dir;
    std::string seed = dir.file("seed.pdf");
    std::string generated = dir.file("generated.pdf");
    int status = fixture_tool({"seed", seed}).status;
    ASSERT_EQ(status, 0);
    status = run({"qpdf", "--object-streams=generate", seed, generated}).status;
    ASSERT_EQ(status, 0);
    for (const std::string& path : {seed, generated}) {
        std::string bytes = readFile<std::string>(path);
        // Starts with an empty file and then lengthens the cut by 211 bytes at a time. Both
        // outcomes are allowed, but a failed open must leave xref null.
        for (size_t len = 0; len < bytes.size(); len += 211) {
            Doc doc;
            // A cut anywhere before the last section leaves no readable startxref.
            if (open_mem(doc, bytes.substr(0, len)) == 0)
                load_everything(doc.xref);
            else {
                EXPECT_EQ(doc.xref, nullptr);
            }
        }
        // Cutting the data of streams and objects but keeping the tail: loads fail one by one.
        std::string damaged = bytes;
        // Blanks 40 bytes in every 700 and stops about 1400 bytes before the end, so the tail
        // survives. Overwriting in place keeps the length, so the offsets still point where they
        // did.
        for (size_t at = 200; at + 300 < damaged.size() - 1100; at += 700)
            damaged.replace(at, 40, std::string(40, ' '));
        Doc doc;
        if (open_mem(doc, damaged) == 0)
            load_everything(doc.xref);
    }
}

TEST(Document, FilesOf2GiBDoNotOpen) {
    TempDir dir;
    std::string path = dir.file("big.pdf");
    // A complete small document stands at the front, and the tail written below points back to its
    // table. The size of the file is thus the only ground for refusing it.
    std::string head = build_pdf({"<< /Type /Catalog >>"}, "/Root 1 0 R");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(head.data(), 1, head.size(), f);
    // Sparse: the size is what matters, not the bytes.
    ASSERT_EQ(fseeko(f, (off_t(1) << 31) + 10, SEEK_SET), 0);
    std::string tail = "\nstartxref\n" + std::to_string(head.rfind("xref\n0 ")) + "\n%%EOF\n";
    fwrite(tail.data(), 1, tail.size(), f);
    fclose(f);
    Doc doc;
    EXPECT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), nullptr), -1);
    EXPECT_EQ(doc.xref, nullptr);
}

TEST(Document, MissingFile) {
    ReportCapture report;
    Doc doc;
    // The failure must name the path in one line and the source of the error in the location
    // prefix.
    EXPECT_EQ(rvpdfs_open_xref(&doc.xref, "/nonexistent/file.pdf", nullptr), -1);
    EXPECT_TRUE(report.has("cannot open file '/nonexistent/file.pdf'"));
    EXPECT_TRUE(report.has("rvpdflib/objects/xref:"));
}

}  // namespace
