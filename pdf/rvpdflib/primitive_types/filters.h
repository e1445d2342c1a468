// Decode and decryption filters. Each opener takes over the caller's reference on the chain and
// returns a new stream that reads decoded bytes from it.
#pragma once

#include "primt_object.h"
#include "stream_io.h"

rvpdf_stream* rvpdf_open_null(rvpdf_stream* chain, int len);
rvpdf_stream* rvpdf_open_ahxd(rvpdf_stream* chain);
rvpdf_stream* rvpdf_open_a85d(rvpdf_stream* chain);
rvpdf_stream* rvpdf_open_rld(rvpdf_stream* chain);
rvpdf_stream* rvpdf_open_arc4(rvpdf_stream* chain, const unsigned char* key, unsigned keylen);
// Key length in bytes: 16, 24 or 32; with any other length every read fails.
rvpdf_stream* rvpdf_open_aesd(rvpdf_stream* chain, const unsigned char* key, unsigned keylen);
rvpdf_stream* rvpdf_open_flated(rvpdf_stream* chain);
rvpdf_stream* rvpdf_open_lzwd(rvpdf_stream* chain, rvpdf_obj* params);
rvpdf_stream* rvpdf_open_predict(rvpdf_stream* chain, rvpdf_obj* params);
// CCITTFaxDecode with the parameters' /K, /Columns, /Rows, /BlackIs1 and the alignment flags;
// /Columns outside 1 to 2^20 fails every read.
rvpdf_stream* rvpdf_open_faxd(rvpdf_stream* chain, rvpdf_obj* params);
