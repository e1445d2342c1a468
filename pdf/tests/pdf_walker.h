// Walks a document through the calls a caller of the library makes. Used by the tests and the fuzz
// target to read whole files, valid or hostile, as the PAdES layer and the programs read them.
#pragma once

#include <string>

#include "objects/xref.h"

namespace pdftest {

struct DocumentWalk {
    // Leaves of the page tree below /Root /Pages whose /Type is /Page.
    int pages = 0;
    // One line per object of the table: what loading it, looking up its entries and decoding its
    // data gave. Two opens of the same bytes give the same text.
    std::string trace;
};

// The page tree from the trailer down (every /Kids, to a bounded depth), then every object of the
// table: its entries looked up through a reference to it, as callers look up a value that is still
// a reference, and its stream data decoded and raw.
DocumentWalk walk_document(rvpdfs_xref* xref);

}  // namespace pdftest
