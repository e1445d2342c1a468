/*
 * Bridges the PDF tests to the library and to outside tools: runs the Python scripts of the source
 * tree, builds small PDFs in memory, opens them and turns what the library loaded into JSON or
 * text. A typical test builds or damages a file, opens it into a Doc while a ReportCapture gathers
 * the report lines, then dumps the table for comparison. The report sink is a single process-wide
 * setting, so the capture must exist before the open whose lines it should hold.
 */
#include "pdf_test_util.h"

#include <cstdio>

#include "objects/stream.h"

using peerkit::hex;

namespace pdftest {

// The arguments follow the script path as separate argv entries, in the order given.
static peerkit::ProgramResult python_tool(const std::string& script,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(NEXA_SOURCE_DIR) + "/testing/pdf/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return peerkit::run(argv);
}

peerkit::ProgramResult fixture_tool(const std::vector<std::string>& args) {
    return python_tool("make_fixtures.py", args);
}

peerkit::ProgramResult compare_tool(const std::vector<std::string>& args) {
    return python_tool("qpdf_compare.py", args);
}

ReportCapture::ReportCapture() {
    // The library keeps this address until the destructor clears it, which is why the class cannot
    // be copied.
    rvpdf_set_report_sink(sink, this);
}

ReportCapture::~ReportCapture() {
    // Clears the sink instead of restoring an earlier one, so captures must not overlap: when an
    // inner one ends, the outer one stops receiving lines.
    rvpdf_set_report_sink(nullptr, nullptr);
}

void ReportCapture::sink(void* ctx, int, const char* location, const char* message) {
    // Location and message are joined with nothing between them, so a search text may span both.
    static_cast<ReportCapture*>(ctx)->lines_.push_back(std::string(location) + message);
}

bool ReportCapture::has(const std::string& text) const {
    return count(text) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int ReportCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos)
            n++;
    return n;
}

rvpdf_error open_mem(Doc& doc, const std::string& bytes) {
    // The copy comes first because the library is handed a pointer into doc.bytes, not into the
    // caller's string. The bytes must stay unchanged while the xref is open; Doc's destructor
    // frees the xref before the string goes.
    doc.bytes = bytes;
    return rvpdfs_open_xref_from_mem(
        &doc.xref, reinterpret_cast<const unsigned char*>(doc.bytes.data()), int(doc.bytes.size()));
}

std::string build_pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra,
                      const std::string& version) {
    std::string out = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); i++) {
        // The offset is taken before the object is appended, so it points at the first digit of
        // its header.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t ofs : offsets) {
        char line[32];
        // A classic table entry is exactly 20 bytes: ten digits of offset, a space, five of
        // generation, a space, the letter, then a space and a newline. Readers seek by that width.
        snprintf(line, sizeof line, "%010zu 00000 n \n", ofs);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer_extra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// References are written as "12 0 R" and not followed, so a document whose objects point at one
// another still gives finite output. Strings and names become hex with the prefixes b: and n:,
// which keeps arbitrary bytes valid in JSON and the two kinds distinct.
std::string dump_object(rvpdf_obj* obj) {
    if (!obj)
        return "null";
    switch (obj->kind) {
    case RVPDF_NULL:
        return "null";
    case RVPDF_BOOL:
        return obj->u.b ? "true" : "false";
    case RVPDF_INT:
        return std::to_string(obj->u.i);
    case RVPDF_REAL: {
        char buf[64];
        // Seventeen significant digits are enough to restore a double exactly.
        snprintf(buf, sizeof buf, "{\"real\": %.17g}", obj->u.f);
        return buf;
    }
    case RVPDF_STRING:
        return "\"b:" + hex(obj->u.s.buf, size_t(obj->u.s.len)) + "\"";
    case RVPDF_NAME:
        return "\"n:" + hex(obj->u.name.n) + "\"";
    case RVPDF_ARRAY: {
        std::string s = "[";
        for (int i = 0; i < obj->u.a.len; i++)
            s += (i ? ", " : "") + dump_object(obj->u.a.items[i]);
        return s + "]";
    }
    case RVPDF_DICT: {
        std::string s = "{";
        for (int i = 0; i < obj->u.d.len; i++)
            s += std::string(i ? ", " : "") + "\"" + hex(obj->u.d.items[i].k->u.name.n) +
                 "\": " + dump_object(obj->u.d.items[i].v);
        return s + "}";
    }
    case RVPDF_INDIRECT:
        return "\"" + std::to_string(obj->u.r.num) + " " + std::to_string(obj->u.r.gen) + " R\"";
    }
    return "null";
}

// The loaded bytes as a JSON hex string (the buffer is released), or null after a failure.
static std::string stream_hex(rvpdf_error code, rvpdf_buffer* buf) {
    // After a failure buf may never have been set, so the code is tested before the pointer is
    // touched.
    if (code)
        return "null";
    std::string hex = peerkit::hex(buf->data, size_t(buf->len));
    rvpdf_drop_buffer(buf);
    return "\"" + hex + "\"";
}

std::string dump_document(rvpdfs_xref* xref) {
    std::string s = "{\"trailer\": " + dump_object(xref->trailer) + ", \"objects\": {";
    bool first = true;
    // Entry 0 heads the free list and is never an object.
    for (int num = 1; num < xref->len; num++) {
        int type = xref->table[num].type;
        if (type != 'n' && type != 'o')
            continue;
        // For a compressed entry ('o') the gen field holds the index within the object stream; the
        // object's own generation is 0.
        int gen = type == 'n' ? xref->table[num].gen : 0;
        rvpdf_obj* obj;
        std::string entry;
        if (rvpdfs_load_object(&obj, xref, num, gen)) {
            entry = "{\"error\": true}";
        } else {
            entry = "{\"value\": " + dump_object(obj);
            rvpdf_drop_obj(obj);
            if (rvpdfs_is_stream(xref, num, gen)) {
                rvpdf_buffer* buf;
                rvpdf_error code = rvpdfs_load_raw_stream(&buf, xref, num, gen);
                entry += ", \"raw\": " + stream_hex(code, buf);
                code = rvpdfs_load_stream(&buf, xref, num, gen);
                entry += ", \"data\": " + stream_hex(code, buf);
            }
            entry += "}";
        }
        s += std::string(first ? "" : ", ") + "\"" + std::to_string(num) + " " +
             std::to_string(gen) + "\": " + entry;
        first = false;
    }
    return s + "}}";
}

std::string table_text(rvpdfs_xref* xref) {
    std::string s;
    for (int i = 0; i < xref->len; i++) {
        const rvpdfs_xref_entry& x = xref->table[i];
        // An unset type is written as the digit 0 so that no NUL byte gets into the text. Member 0
        // of stream 3, stored as object 4, reads "4:o:3:0".
        s += std::to_string(i) + ":" + char(x.type ? x.type : '0') + ":" + std::to_string(x.ofs) +
             ":" + std::to_string(x.gen) + "\n";
    }
    return s;
}

}  // namespace pdftest
