// pdf_dump FILE OUT.json [--password PW]: opens the document as callers do and writes every entry,
// with raw and decoded stream data, as testing/pdf/qpdf_compare.py reads it. The library's error
// lines go to stderr; the last line is the open's code. Exits 0 when the open succeeded.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "pdf_test_util.h"

namespace {

void to_stderr(void*, int, const char* location, const char* message) {
    fprintf(stderr, "%s%s\n", location, message);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && !strcmp(argv[3], "--password"))) {
        fprintf(stderr, "usage: pdf_dump FILE OUT.json [--password PW]\n");
        return 2;
    }
    rvpdf_set_report_sink(to_stderr, nullptr);
    rvpdfs_xref* xref = nullptr;
    rvpdf_error code = rvpdfs_open_xref(&xref, argv[1], argc == 5 ? argv[4] : nullptr);
    if (!code) {
        std::ofstream out(argv[2], std::ios::binary);
        out << pdftest::dump_document(xref);
        rvpdfs_free_xref(xref);
    }
    fprintf(stderr, "%d\n", code);
    return code ? 1 : 0;
}
