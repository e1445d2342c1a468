// Objects of PDF syntax: arrays, dictionaries, object-stream members and indirect objects.
#pragma once

#include "primitive_types/primt_object.h"
#include "primitive_types/stream_io.h"

// Containers nest at most this deep; deeper input is refused.
#define RVPDFS_MAX_NESTING 256

// Name objects of one document: names are immutable, so the parser shares one object per text.
struct rvpdfs_names;
void rvpdfs_drop_names(rvpdfs_names* names);

rvpdf_error rvpdfs_parse_array(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                               int size);
rvpdf_error rvpdfs_parse_dict(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                              int size);
rvpdf_error rvpdfs_parse_stm_obj(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                                 int size);
rvpdf_error rvpdfs_parse_ind_obj(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                                 int size, int* num, int* gen, int* stm_ofs);
