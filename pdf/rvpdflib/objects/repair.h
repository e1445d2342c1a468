// Repair of damaged documents: the object table and the trailer rebuilt by scanning the file.
#pragma once

#include "objects/xref.h"

// Highest object number a rebuilt table holds (ISO 32000-1 Annex C).
#define RVPDFS_MAX_OBJECT_NUMBER 8388607
#define RVPDFS_MAX_GENERATION 65535

// Rebuilds table and trailer from the object headers and trailers found in the file; the
// document's table and trailer are empty when it is called.
rvpdf_error rvpdfs_repair_xref(rvpdfs_xref* xref);
// Registers the members of every object stream of a rebuilt table; always succeeds.
rvpdf_error rvpdfs_repair_obj_stm(rvpdfs_xref* xref);
