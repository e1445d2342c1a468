// TIFF and PNG predictors after Flate and LZW.
#include <cstring>
#include <new>

#include "filters.h"

namespace {

// Undoes row prediction on decoded data, one row at a time. The opener validates the parameters
// and sizes three row buffers. A read serves bytes from the decoded row and, once that runs out,
// pulls the next raw row from the chain, reverses the TIFF or PNG prediction and keeps the result
// as reference for the row after. Parameters that cannot be decoded do not fail the opener: it
// records a reason, and reads then report it.
const int MAX_COLORS = 32;
// 16 MiB per row, which also lets stride and stride + 1 fit an int.
const long long MAX_STRIDE = 16 << 20;

struct PredictState {
    rvpdf_stream* chain = nullptr;
    int predictor = 1;
    int columns = 1;
    int colors = 1;
    int bpc = 8;
    int stride = 0;
    // Distance in bytes to the left neighbour used by the PNG filters; at least 1, even when
    // pixels are narrower than a byte.
    int bpp = 0;
    const char* bad = nullptr;  // why the parameters cannot be decoded, if they cannot
    unsigned char* in = nullptr;
    unsigned char* out = nullptr;
    unsigned char* ref = nullptr;
    int rp = 0;
    int wp = 0;
};

// Samples are packed with the first one in the highest bits: with bpc 2, x = 5 is in byte 1,
// shifted right by 4. 16-bit samples are big-endian.
int get_component(const unsigned char* line, int x, int bpc) {
    switch (bpc) {
    case 1:
        return (line[x >> 3] >> (7 - (x & 7))) & 1;
    case 2:
        return (line[x >> 2] >> ((3 - (x & 3)) << 1)) & 3;
    case 4:
        return (line[x >> 1] >> ((1 - (x & 1)) << 2)) & 15;
    case 8:
        return line[x];
    default:
        return line[x * 2] << 8 | line[x * 2 + 1];
    }
}

// Widths below 8 are ORed in, so the target bits must be zero beforehand; 8 and 16 bits overwrite.
void put_component(unsigned char* line, int x, int bpc, int value) {
    switch (bpc) {
    case 1:
        line[x >> 3] |= (unsigned char)(value << (7 - (x & 7)));
        break;
    case 2:
        line[x >> 2] |= (unsigned char)(value << ((3 - (x & 3)) << 1));
        break;
    case 4:
        line[x >> 1] |= (unsigned char)(value << ((1 - (x & 1)) << 2));
        break;
    case 8:
        line[x] = (unsigned char)value;
        break;
    default:
        line[x * 2] = (unsigned char)(value >> 8);
        line[x * 2 + 1] = (unsigned char)value;
        break;
    }
}

void predict_tiff(PredictState* state, const unsigned char* in, int len) {
    unsigned char* out = state->out;
    int bpc = state->bpc;
    int mask = bpc == 16 ? 0xFFFF : (1 << bpc) - 1;
    // One running value per colour, zero at the start of a row, so a row decodes without its
    // predecessor.
    int left[MAX_COLORS] = {};
    if (bpc < 8)
        memset(out, 0, size_t(state->stride));
    long long bits = (long long)len * 8;
    int x = 0;
    for (int col = 0; col < state->columns; col++) {
        for (int k = 0; k < state->colors; k++, x++) {
            // A truncated row stops at the last sample that is wholly present.
            if ((long long)(x + 1) * bpc > bits)
                return;
            int a = (get_component(in, x, bpc) + left[k]) & mask;
            put_component(out, x, bpc, a);
            left[k] = a;
        }
    }
}

// Picks whichever of left, above and upper left lies closest to left + above - upper left, ties
// going in that order. With 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and 20
// wins.
int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    if (pb <= pc)
        return b;
    return c;
}

void predict_png(PredictState* state, int tag, const unsigned char* in, int len) {
    unsigned char* out = state->out;
    const unsigned char* ref = state->ref;
    // A truncated row may be shorter than one pixel; the loops without a left neighbour must not
    // run past it.
    int bpp = state->bpp < len ? state->bpp : len;
    int i;
    switch (tag) {
    case 0:
        memcpy(out, in, size_t(len));
        break;
    case 1:
        for (i = 0; i < bpp; i++)
            out[i] = in[i];
        for (; i < len; i++)
            out[i] = (unsigned char)(in[i] + out[i - bpp]);
        break;
    case 2:
        for (i = 0; i < len; i++)
            out[i] = (unsigned char)(in[i] + ref[i]);
        break;
    case 3:
        for (i = 0; i < bpp; i++)
            out[i] = (unsigned char)(in[i] + ref[i] / 2);
        // The sum is formed in int, so it does not wrap before halving: 200 and 100 give 150.
        for (; i < len; i++)
            out[i] = (unsigned char)(in[i] + (out[i - bpp] + ref[i]) / 2);
        break;
    case 4:
        // Left and upper left count as zero here, and the Paeth choice then comes out as the byte
        // above.
        for (i = 0; i < bpp; i++)
            out[i] = (unsigned char)(in[i] + ref[i]);
        for (; i < len; i++)
            out[i] = (unsigned char)(in[i] + paeth(out[i - bpp], ref[i], ref[i - bpp]));
        break;
    default:
        // An unknown tag repeats the previous row.
        break;
    }
}

int read_predict(rvpdf_stream* stm, unsigned char* buf, int len) {
    PredictState* state = static_cast<PredictState*>(stm->state);
    if (state->bad)
        return rvpdf_throw(RVPDF_HERE, "invalid predictor parameters: %s", state->bad);
    int n = 0;
    for (;;) {
        int chunk = state->wp - state->rp < len - n ? state->wp - state->rp : len - n;
        memcpy(buf + n, state->out + state->rp, size_t(chunk));
        state->rp += chunk;
        n += chunk;
        if (n == len)
            return n;

        bool png = state->predictor >= 10;
        // PNG rows start with a byte that selects the filter for that row, so predictors 10 to 15
        // all decode alike.
        int got = rvpdf_read_fully(state->chain, state->in, state->stride + (png ? 1 : 0));
        if (got < 0)
            return rvpdf_rethrow(RVPDF_HERE, got, "read error in prediction filter");
        if (got == 0)
            return n;
        if (png) {
            got--;
            predict_png(state, state->in[0], state->in + 1, got);
        } else if (state->predictor == 2) {
            predict_tiff(state, state->in, got);
        } else {
            memcpy(state->out, state->in, size_t(got));
        }
        memcpy(state->ref, state->out, size_t(state->stride));
        state->rp = 0;
        state->wp = got;
    }
}

void close_predict(rvpdf_stream* stm) {
    PredictState* state = static_cast<PredictState*>(stm->state);
    rvpdf_drop_stream(state->chain);
    rvpdf_free(state->in);
    rvpdf_free(state->out);
    rvpdf_free(state->ref);
    state->~PredictState();
    rvpdf_free(state);
}

int int_param(rvpdf_obj* params, const char* key, int fallback) {
    rvpdf_obj* obj = rvpdf_dict_gets(params, key);
    return obj ? rvpdf_to_int(obj) : fallback;
}

}  // namespace

rvpdf_stream* rvpdf_open_predict(rvpdf_stream* chain, rvpdf_obj* params) {
    PredictState* state = new (rvpdf_malloc(sizeof(PredictState))) PredictState();
    state->chain = chain;
    state->predictor = int_param(params, "Predictor", 1);
    state->columns = int_param(params, "Columns", 1);
    state->colors = int_param(params, "Colors", 1);
    state->bpc = int_param(params, "BitsPerComponent", 8);

    if (state->predictor != 1 && state->predictor != 2 &&
        (state->predictor < 10 || state->predictor > 15)) {
        rvpdf_warn("invalid predictor: %d", state->predictor);
        state->predictor = 1;
    }
    // Sizes come from the file: refuse what the row buffers cannot hold.
    long long bits = (long long)state->bpc * state->colors * state->columns;
    if (state->colors < 1 || state->colors > MAX_COLORS)
        state->bad = "Colors";
    else if (state->bpc != 1 && state->bpc != 2 && state->bpc != 4 && state->bpc != 8 &&
             state->bpc != 16)
        state->bad = "BitsPerComponent";
    else if (state->columns < 1)
        state->bad = "Columns";
    else if ((bits + 7) / 8 > MAX_STRIDE)
        state->bad = "row size";

    if (!state->bad) {
        // With 4 bits, 3 colours and 5 columns, 60 bits give a stride of 8 and a bpp of 2.
        state->stride = int((bits + 7) / 8);
        state->bpp = (state->bpc * state->colors + 7) / 8;
        state->in = static_cast<unsigned char*>(rvpdf_malloc(state->stride + 1));
        state->out = static_cast<unsigned char*>(rvpdf_malloc(state->stride));
        state->ref = static_cast<unsigned char*>(rvpdf_malloc(state->stride));
        // The first row has no predecessor and is predicted from zeros.
        memset(state->out, 0, size_t(state->stride));
        memset(state->ref, 0, size_t(state->stride));
    }
    return rvpdf_new_stream(state, read_predict, close_predict);
}
