// Decodes one stream object of a PDF file and counts its bytes, as
// `qpdf --show-object=N --filtered-stream-data > /dev/null` decodes it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "objects/stream.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pdf_stream FILE.pdf OBJECT-NUMBER\n");
        return 2;
    }
    rvpdfs_xref* xref;
    if (rvpdfs_open_xref(&xref, argv[1], nullptr)) {
        fprintf(stderr, "pdf_stream: cannot open %s\n", argv[1]);
        return 1;
    }
    rvpdf_stream* stm;
    if (rvpdfs_open_stream(&stm, xref, atoi(argv[2]), 0)) {
        fprintf(stderr, "pdf_stream: cannot open object %s\n", argv[2]);
        rvpdfs_free_xref(xref);
        return 1;
    }
    std::vector<unsigned char> buf(1 << 16);
    long long total = 0;
    int n;
    while ((n = rvpdf_read(stm, buf.data(), int(buf.size()))) > 0)
        total += n;
    rvpdf_drop_stream(stm);
    rvpdfs_free_xref(xref);
    if (n < 0) {
        fprintf(stderr, "pdf_stream: decoding failed\n");
        return 1;
    }
    printf("%lld\n", total);
    return 0;
}
