// Opens a PDF file and counts the pages of its page tree, as `qpdf --show-npages` does.
#include <cstdio>
#include <cstring>
#include <vector>

#include "objects/xref.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pdf_pages FILE.pdf\n");
        return 2;
    }
    rvpdfs_xref *xref;
    if (rvpdfs_open_xref(&xref, argv[1], nullptr)) {
        fprintf(stderr, "pdf_pages: cannot open %s\n", argv[1]);
        return 1;
    }
    long pages = 0;
    std::vector<rvpdf_obj *> pending{rvpdf_dict_gets(rvpdf_dict_gets(xref->trailer, "Root"), "Pages")};
    // The tree is walked node by node; a node met twice would be a loop in the file.
    std::vector<char> seen(size_t(xref->len), 0);
    while (!pending.empty()) {
        rvpdf_obj *node = pending.back();
        pending.pop_back();
        int num = rvpdf_to_num(node);
        if (rvpdf_is_indirect(node) && num >= 0 && num < xref->len) {
            if (seen[size_t(num)])
                continue;
            seen[size_t(num)] = 1;
        }
        if (!strcmp(rvpdf_to_name(rvpdf_dict_gets(node, "Type")), "Page")) {
            pages++;
            continue;
        }
        rvpdf_obj *kids = rvpdf_dict_gets(node, "Kids");
        for (int i = rvpdf_array_len(kids) - 1; i >= 0; i--)
            pending.push_back(rvpdf_array_get(kids, i));
    }
    printf("%ld\n", pages);
    rvpdfs_free_xref(xref);
    return 0;
}
