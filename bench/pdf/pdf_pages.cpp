// Opens a PDF file and prints its page count: the /Count of the page tree's root, as
// `qpdf --show-npages` and the PAdES layer read it; with --walk, the leaves of the tree counted one
// by one (every page object loaded).
#include <cstdio>
#include <cstring>
#include <vector>

#include "objects/xref.h"

int main(int argc, char** argv) {
    bool walk = argc == 3 && !strcmp(argv[1], "--walk");
    if (argc != 2 && !walk) {
        fprintf(stderr, "usage: pdf_pages [--walk] FILE.pdf\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    rvpdfs_xref* xref;
    if (rvpdfs_open_xref(&xref, path, nullptr)) {
        fprintf(stderr, "pdf_pages: cannot open %s\n", path);
        return 1;
    }
    rvpdf_obj* root = rvpdf_dict_gets(rvpdf_dict_gets(xref->trailer, "Root"), "Pages");
    if (!walk) {
        printf("%d\n", rvpdf_to_int(rvpdf_dict_gets(root, "Count")));
        rvpdfs_free_xref(xref);
        return 0;
    }
    long pages = 0;
    std::vector<rvpdf_obj*> pending{root};
    // The tree is walked node by node; a node met twice would be a loop in the file.
    std::vector<char> seen(size_t(xref->len), 0);
    while (!pending.empty()) {
        rvpdf_obj* node = pending.back();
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
        rvpdf_obj* kids = rvpdf_dict_gets(node, "Kids");
        for (int i = rvpdf_array_len(kids) - 1; i >= 0; i--)
            pending.push_back(rvpdf_array_get(kids, i));
    }
    printf("%ld\n", pages);
    rvpdfs_free_xref(xref);
    return 0;
}
