// The page tree, walked with a countdown over /Count so that whole subtrees are skipped.
#include "page_tree.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace rvpades {

namespace {

const int kMaxDepth = 256;

bool has_type(rvpdf_obj* node, const char* type) {
    return strcmp(rvpdf_to_name(rvpdf_dict_gets(node, "Type")), type) == 0;
}

struct Walk {
    int countdown;
    std::unordered_set<int> seen;
    PageLookup* page;
};

// 1 found, 0 not in this subtree, -1 the walk must stop.
int walk(Walk* w, rvpdf_obj* node, int depth) {
    if (depth > kMaxDepth)
        return -1;
    w->page->ancestors.push_back(node);
    rvpdf_obj* kids = rvpdf_dict_gets(node, "Kids");
    int n = rvpdf_array_len(kids);
    for (int i = 0; i < n; i++) {
        rvpdf_obj* ref = rvpdf_array_get(kids, i);
        if (has_type(ref, "Page")) {
            if (w->countdown-- == 0) {
                w->page->ref = ref;
                return rvpdf_is_indirect(ref) ? 1 : -1;
            }
        } else if (has_type(ref, "Pages")) {
            if (rvpdf_is_indirect(ref) && !w->seen.insert(rvpdf_to_num(ref)).second)
                return -1;
            int count = rvpdf_to_int(rvpdf_dict_gets(ref, "Count"));
            if (count > w->countdown) {
                int found = walk(w, rvpdf_resolve_hook(ref), depth + 1);
                if (found)
                    return found;
            } else {
                w->countdown -= std::max(count, 0);
            }
        } else {
            rvpdf_warn("non-page object in page tree");
            return -1;
        }
    }
    w->page->ancestors.pop_back();
    return 0;
}

}  // namespace

int rvpdf_find_page_obj(rvpdfs_xref* doc, int index, PageLookup* page) {
    *page = PageLookup();
    rvpdf_obj* root = rvpdf_dict_gets(doc->trailer, "Root");
    rvpdf_obj* pages = rvpdf_dict_gets(root, "Pages");
    if (!rvpdf_is_dict(pages)) {
        rvpdf_throw(RVPDF_HERE, "Albero delle pagine non trovato");
        return -9;
    }
    Walk w{index, {}, page};
    if (rvpdf_is_indirect(pages))
        w.seen.insert(rvpdf_to_num(pages));
    if (index < 0 || walk(&w, rvpdf_resolve_hook(pages), 0) != 1) {
        *page = PageLookup();
        rvpdf_throw(RVPDF_HERE, "La pagina non e' stata trovata nell'albero");
        return -9;
    }
    return 0;
}

rvpdf_obj* inherited(const PageLookup& page, const char* key) {
    rvpdf_obj* value = rvpdf_dict_gets(page.ref, key);
    for (auto node = page.ancestors.rbegin(); !value && node != page.ancestors.rend(); ++node)
        value = rvpdf_dict_gets(*node, key);
    return value;
}

bool page_box(const PageLookup& page, float box[4]) {
    rvpdf_obj* media = inherited(page, "MediaBox");
    rvpdf_obj* crop = inherited(page, "CropBox");
    if (!rvpdf_is_array(media) && !rvpdf_is_array(crop))
        return false;
    rvpdf_rect r = rvpdf_to_rect(rvpdf_is_array(crop) ? crop : media);
    if (rvpdf_is_array(media) && rvpdf_is_array(crop)) {
        rvpdf_rect m = rvpdf_to_rect(media);
        r = {std::max(r.x0, m.x0), std::max(r.y0, m.y0), std::min(r.x1, m.x1),
             std::min(r.y1, m.y1)};
    }
    box[0] = r.x0;
    box[1] = r.y0;
    box[2] = r.x1;
    box[3] = r.y1;
    return true;
}

int page_rotation(const PageLookup& page) {
    int rotate = rvpdf_to_int(inherited(page, "Rotate")) % 360;
    if (rotate < 0)
        rotate += 360;
    return rotate % 90 ? 0 : rotate;
}

}  // namespace rvpades
