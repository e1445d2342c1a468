// Data of stream objects, raw or decoded through the filters their dictionaries name.
#pragma once

#include "objects/xref.h"

int rvpdfs_is_stream(rvpdfs_xref* xref, int num, int gen);
rvpdf_error rvpdfs_open_raw_stream(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen);
rvpdf_error rvpdfs_open_stream(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen);
rvpdf_error rvpdfs_open_stream_at(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen,
                                  rvpdf_obj* dict, int stm_ofs);
rvpdf_error rvpdfs_load_raw_stream(rvpdf_buffer** out, rvpdfs_xref* xref, int num, int gen);
rvpdf_error rvpdfs_load_stream(rvpdf_buffer** out, rvpdfs_xref* xref, int num, int gen);
rvpdf_stream* rvpdfs_open_inline_stream(rvpdf_stream* chain, rvpdfs_xref* xref, rvpdf_obj* dict,
                                        int length);
// Expected decoded size of a stream of the given length through one filter; saturates.
int64_t rvpdfs_guess_length(int64_t length, const char* filter);
// Expected decoded size of a stream: its /Length through every filter of its dictionary.
int64_t rvpdfs_expected_length(rvpdf_obj* dict);
