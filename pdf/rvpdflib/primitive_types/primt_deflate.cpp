// Deflate in one call: the output area grows by a fixed step while zlib asks for room.
#include "primt_deflate.h"

#include <zlib.h>

namespace {

// Compresses a whole buffer into one zlib stream. deflate runs with Z_FINISH, and each time it
// stops short of the end the output block grows by kStep and the call resumes where it left off.
const int kStep = 16384;

}  // namespace

unsigned char* rvpdf_deflate_buffer(const unsigned char* data, int len, int* outlen) {
    *outlen = 0;
    if (len <= 0)
        return nullptr;
    z_stream z = {};
    z.zalloc = rvpdf_zalloc;
    z.zfree = rvpdf_zfree;
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return nullptr;
    int cap = kStep;
    unsigned char* out = static_cast<unsigned char*>(rvpdf_malloc(cap));
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = unsigned(len);
    z.next_out = out;
    z.avail_out = unsigned(cap);
    int code;
    // Z_BUF_ERROR with no output space left only means the block is full, so it grows; with space
    // left it ends the loop as a failure.
    while ((code = deflate(&z, Z_FINISH)) == Z_OK || (code == Z_BUF_ERROR && z.avail_out == 0)) {
        int produced = int(z.total_out);
        if (cap > INT32_MAX - kStep) {
            code = Z_MEM_ERROR;
            break;
        }
        cap += kStep;
        out = static_cast<unsigned char*>(rvpdf_realloc_array(out, cap, 1));
        // The realloc may have moved the block, so the write position is rebuilt from the count
        // already produced.
        z.next_out = out + produced;
        z.avail_out = unsigned(cap - produced);
    }
    deflateEnd(&z);
    if (code != Z_STREAM_END) {
        rvpdf_free(out);
        return nullptr;
    }
    *outlen = int(z.total_out);
    return out;
}
