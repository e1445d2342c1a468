// FlateDecode over zlib, fed straight from the chain's buffer.
#include <zlib.h>
#include <cstring>
#include <new>

#include "filters.h"

namespace {

// Inflates zlib data pulled from the stream below it. The opener allocates the state and hands it
// to a new stream together with the read and close callbacks. A read points zlib at the caller's
// buffer and at the chain's own unread bytes, so input is not copied on the way. The z_stream
// carries the decoding position from one read to the next, until close ends it, drops the chain
// and frees the state.
struct FlateState {
    rvpdf_stream* chain = nullptr;
    z_stream z = {};
};

int read_flated(rvpdf_stream* stm, unsigned char* buf, int len) {
    FlateState* state = static_cast<FlateState*>(stm->state);
    rvpdf_stream* chain = state->chain;
    z_stream* z = &state->z;
    z->next_out = buf;
    z->avail_out = unsigned(len);
    while (z->avail_out > 0) {
        if (chain->rp == chain->wp)
            rvpdf_fill_buffer(chain);
        z->next_in = chain->rp;
        z->avail_in = unsigned(chain->wp - chain->rp);
        int code = inflate(z, Z_SYNC_FLUSH);
        // Unconsumed input stays in the chain for whoever reads after us.
        chain->rp = chain->wp - z->avail_in;
        if (code == Z_STREAM_END)
            break;
        // No progress was possible, as happens when the chain has no more bytes. What was already
        // decoded is still returned.
        if (code == Z_BUF_ERROR) {
            rvpdf_warn("premature end of data in flate filter");
            break;
        }
        if (code == Z_DATA_ERROR && z->avail_in == 0) {
            rvpdf_warn("ignoring zlib error: %s", z->msg ? z->msg : "");
            break;
        }
        if (code != Z_OK)
            return rvpdf_throw(RVPDF_HERE, "zlib error: %s", z->msg ? z->msg : zError(code));
    }
    // A short count means the data ended: 100 asked with 40 of room left gives 60.
    return len - int(z->avail_out);
}

void close_flated(rvpdf_stream* stm) {
    FlateState* state = static_cast<FlateState*>(stm->state);
    int code = inflateEnd(&state->z);
    if (code != Z_OK)
        rvpdf_warn("zlib error: inflateEnd: %s", state->z.msg ? state->z.msg : zError(code));
    rvpdf_drop_stream(state->chain);
    state->~FlateState();
    rvpdf_free(state);
}

}  // namespace

rvpdf_stream* rvpdf_open_flated(rvpdf_stream* chain) {
    FlateState* state = new (rvpdf_malloc(sizeof(FlateState))) FlateState();
    state->chain = chain;
    state->z.zalloc = rvpdf_zalloc;
    state->z.zfree = rvpdf_zfree;
    state->z.opaque = nullptr;
    int code = inflateInit(&state->z);
    if (code != Z_OK)
        rvpdf_warn("zlib error: inflateInit: %s", state->z.msg ? state->z.msg : zError(code));
    return rvpdf_new_stream(state, read_flated, close_flated);
}
