#include "pdf_walker.h"

#include <cstring>
#include <unordered_set>

#include "objects/stream.h"

namespace pdftest {

namespace {

// Deeper page trees are not walked further; ISO 32000 sets no limit, real files stay far below.
const int kMaxTreeDepth = 64;

void walk_pages(rvpdf_obj* node, int depth, std::unordered_set<int>& seen, DocumentWalk& walk) {
    if (depth > kMaxTreeDepth)
        return;
    // A node met twice is a loop or a shared subtree: either way its pages are counted once.
    if (rvpdf_is_indirect(node) && !seen.insert(rvpdf_to_num(node)).second)
        return;
    if (!strcmp(rvpdf_to_name(rvpdf_dict_gets(node, "Type")), "Page")) {
        walk.pages++;
        return;
    }
    rvpdf_obj* kids = rvpdf_dict_gets(node, "Kids");
    for (int i = 0; i < rvpdf_array_len(kids); i++)
        walk_pages(rvpdf_array_get(kids, i), depth + 1, seen, walk);
}

// Kind of a value and, for a reference, of what it resolves to.
std::string kinds(rvpdf_obj* value) {
    std::string s = rvpdf_objkindstr(value);
    if (rvpdf_is_indirect(value))
        s += std::string(">") + rvpdf_objkindstr(rvpdf_resolve_hook(value));
    return s;
}

// Every entry of a dictionary or array, each looked up through the reference afresh.
std::string entries(rvpdf_obj* ref) {
    std::string s;
    for (int i = 0; i < rvpdf_dict_len(ref); i++) {
        const char* key = rvpdf_to_name(rvpdf_dict_get_key(ref, i));
        s += std::string(" /") + key + "=" + kinds(rvpdf_dict_gets(ref, key));
    }
    for (int i = 0; i < rvpdf_array_len(ref); i++)
        s += " " + kinds(rvpdf_array_get(ref, i));
    return s;
}

std::string stream_data(rvpdfs_xref* xref, int num, int gen) {
    std::string s;
    for (bool raw : {false, true}) {
        rvpdf_buffer* buf;
        rvpdf_error code = raw ? rvpdfs_load_raw_stream(&buf, xref, num, gen)
                               : rvpdfs_load_stream(&buf, xref, num, gen);
        s += raw ? " raw " : " data ";
        if (code) {
            s += "error";
            continue;
        }
        s += std::to_string(buf->len);
        rvpdf_drop_buffer(buf);
    }
    return s;
}

std::string walk_object(rvpdfs_xref* xref, int num) {
    int gen = xref->table[num].type == 'n' ? xref->table[num].gen : 0;
    std::string s = std::to_string(num) + " " + std::to_string(gen) + ":";
    rvpdf_obj* obj;
    if (rvpdfs_load_object(&obj, xref, num, gen))
        return s + " error\n";
    s += std::string(" ") + rvpdf_objkindstr(obj);
    rvpdf_drop_obj(obj);
    rvpdf_obj* ref = rvpdf_new_indirect(num, gen, xref);
    s += entries(ref);
    rvpdf_drop_obj(ref);
    if (rvpdfs_is_stream(xref, num, gen))
        s += stream_data(xref, num, gen);
    return s + "\n";
}

}  // namespace

DocumentWalk walk_document(rvpdfs_xref* xref) {
    DocumentWalk walk;
    std::unordered_set<int> seen;
    walk_pages(rvpdf_dict_gets(rvpdf_dict_gets(xref->trailer, "Root"), "Pages"), 0, seen, walk);
    walk.trace = "pages " + std::to_string(walk.pages) + "\n";
    for (int num = 0; num < xref->len; num++)
        walk.trace += walk_object(xref, num);
    return walk;
}

}  // namespace pdftest
