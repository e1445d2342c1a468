// Helpers of the PDF library tests: the fixture maker and the qpdf comparator, catching the
// library's report lines, and a dump of a document's objects for comparison with qpdf.
#pragma once

#include <string>
#include <vector>

#include "objects/xref.h"
#include "testing/peerkit/peerkit.h"

namespace pdftest {

// The fixture maker and the qpdf comparator of testing/pdf, run with Debian's python3.
peerkit::ProgramResult fixture_tool(const std::vector<std::string>& args);
peerkit::ProgramResult compare_tool(const std::vector<std::string>& args);

// Collects the library's error, warning and log lines while it lives.
class ReportCapture {
public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;
    bool has(const std::string& text) const;
    int count(const std::string& text) const;
    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    static void sink(void* ctx, int kind, const char* location, const char* message);
    std::vector<std::string> lines_;
};

// Owns a document, and the bytes of one opened from memory.
struct Doc {
    rvpdfs_xref* xref = nullptr;
    std::string bytes;
    Doc() = default;
    ~Doc() { rvpdfs_free_xref(xref); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
};

// Opens the bytes as a document from memory; the document keeps them while it lives.
rvpdf_error open_mem(Doc& doc, const std::string& bytes);

// A small PDF with a classic cross-reference table over the given object bodies, numbered from 1.
std::string build_pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra = "",
                      const std::string& version = "1.4");

// Our view of every object of a document as JSON: objects, stream data (raw and decoded) and the
// trailer, in the form testing/pdf/qpdf_compare.py reads.
std::string dump_document(rvpdfs_xref* xref);
std::string dump_object(rvpdf_obj* obj);

// The object table as text, to compare two opens of the same bytes.
std::string table_text(rvpdfs_xref* xref);

}  // namespace pdftest
