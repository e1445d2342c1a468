// Pages of a document: finding one by index, and the attributes it inherits.
#pragma once

#include <vector>

#include "objects/xref.h"

namespace rvpades {

struct PageLookup {
    rvpdf_obj* ref = nullptr;           // the /Kids element: a reference to the page
    std::vector<rvpdf_obj*> ancestors;  // the /Pages nodes from the root down to its parent
};

// Walks /Root /Pages to the page with the zero-based index, at most 256 nodes deep and never
// through a node twice: 0, or -9 when there is no such page (or the tree loops).
int rvpdf_find_page_obj(rvpdfs_xref* doc, int index, PageLookup* page);

// The value of an inheritable key: the page's own, else the nearest ancestor's; null when none.
rvpdf_obj* inherited(const PageLookup& page, const char* key);
// The visible box of the page, its crop box within its media box; false when it has neither.
bool page_box(const PageLookup& page, float box[4]);
// /Rotate as 0, 90, 180 or 270.
int page_rotation(const PageLookup& page);

}  // namespace rvpades
