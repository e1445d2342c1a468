// One-shot deflate of the streams the writers build.
#pragma once

#include "primt_base.h"

// The zlib stream of len bytes (default level), allocated for the caller to rvpdf_free, its
// length in *outlen; null for an empty input or when zlib cannot start.
unsigned char* rvpdf_deflate_buffer(const unsigned char* data, int len, int* outlen);
