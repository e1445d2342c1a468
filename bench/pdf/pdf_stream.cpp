// Decodes one stream object of a PDF file and counts its bytes, as
// `qpdf --show-object=N --filtered-stream-data > /dev/null` decodes it; with a password, of an
// encrypted file; with --write, the decoded bytes go to standard output instead of their count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objects/stream.h"

int main(int argc, char** argv) {
    bool write = argc > 1 && !strcmp(argv[1], "--write");
    if (write) {
        argc--;
        argv++;
    }
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: pdf_stream [--write] FILE.pdf OBJECT-NUMBER [PASSWORD]\n");
        return 2;
    }
    rvpdfs_xref* xref;
    if (rvpdfs_open_xref(&xref, argv[1], argc == 4 ? argv[3] : nullptr)) {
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
    while ((n = rvpdf_read(stm, buf.data(), int(buf.size()))) > 0) {
        total += n;
        if (write && fwrite(buf.data(), 1, size_t(n), stdout) != size_t(n))
            n = -1;
    }
    rvpdf_drop_stream(stm);
    rvpdfs_free_xref(xref);
    if (n < 0) {
        fprintf(stderr, "pdf_stream: decoding failed\n");
        return 1;
    }
    if (!write)
        printf("%lld\n", total);
    return 0;
}
