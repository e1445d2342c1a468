// Objects printed in PDF syntax, and the one-shot deflate of the streams the writers build.
//
// Compact form: no optional white space, a space only between two tokens that would otherwise run
// together; the signing offsets are computed from it, so it is exact to the byte. Indented form:
// one dictionary entry per line. Numbers never depend on the process locale.
#pragma once

#include <cstdint>
#include <cstdio>

#include "primt_object.h"

// Prints obj into buf (capacity cap, terminated within it) or, with no buffer, only measures.
// Returns the length of the whole printed form, also when it did not fit.
int64_t rvpdf_sprint_obj(char* buf, int64_t cap, rvpdf_obj* obj, int compact);

// Prints obj and one line feed to the file; returns the length of the printed form, or -1 when
// the file refuses the bytes.
int64_t rvpdf_fprint_obj(FILE* file, rvpdf_obj* obj, int compact);

// The indented form on standard output; the second resolves a reference first.
void rvpdf_debug_obj(rvpdf_obj* obj);
void rvpdf_debug_ref(rvpdf_obj* obj);
