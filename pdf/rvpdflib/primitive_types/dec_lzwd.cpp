// LZWDecode of ISO 32000-1 7.4.4.
#include <new>

#include "filters.h"

namespace {

// Expands variable-width LZW codes into bytes. A table entry is a string stored as a link to its
// prefix plus one last byte. A read fetches a code, defines the entry that the previous code left
// open, and unrolls the current string into a buffer from which the caller is served. Width, table
// position, previous code and leftover bits persist between reads, so a read may stop in the
// middle of a string.
enum {
    LZW_CLEAR = 256,
    LZW_EOD = 257,
    LZW_FIRST = 258,
    NUM_CODES = 4096,
    MIN_BITS = 9,
    MAX_BITS = 12,
};

struct LzwEntry {
    // Code of the string without its last byte; -1 for the single-byte strings.
    int prev;
    int length;
    unsigned char value;
    unsigned char first;
};

struct LzwState {
    rvpdf_stream* chain = nullptr;
    int early_change = 1;
    int code_len = MIN_BITS;
    int next_code = LZW_FIRST;
    int old_code = -1;
    int eod = 0;
    unsigned bits = 0;  // unread bits of the input, the newest in the low end
    int avail = 0;
    LzwEntry table[NUM_CODES];
    unsigned char out[NUM_CODES + 1];
    int rp = 0;
    int wp = 0;
};

// A code whose bits are not all there (the input ended inside it) is no code: -1.
int read_code(LzwState* state) {
    // At most 7 bits are left over after a code, so no more than 19 are held at once and the
    // accumulator cannot overflow.
    while (state->avail < state->code_len) {
        int c = rvpdf_read_byte(state->chain);
        if (c < 0)
            return -1;
        state->bits = (state->bits << 8) | unsigned(c);
        state->avail += 8;
    }
    state->avail -= state->code_len;
    int code = int((state->bits >> state->avail) & ((1u << state->code_len) - 1));
    state->bits &= (1u << state->avail) - 1;
    return code;
}

int read_lzwd(rvpdf_stream* stm, unsigned char* buf, int len) {
    LzwState* state = static_cast<LzwState*>(stm->state);
    int n = 0;
    for (;;) {
        while (n < len && state->rp < state->wp)
            buf[n++] = state->out[state->rp++];
        if (n == len || state->eod)
            return n;

        int code = read_code(state);
        if (code < 0 || code == LZW_EOD) {
            state->eod = 1;
            continue;
        }
        if (code == LZW_CLEAR) {
            state->code_len = MIN_BITS;
            state->next_code = LZW_FIRST;
            state->old_code = -1;
            continue;
        }
        // A code may name the entry about to be defined, never one beyond it.
        if (code > state->next_code || (code == state->next_code && state->old_code < 0))
            return rvpdf_throw(RVPDF_HERE, "out of range code encountered in lzw decode");

        // The first code after a clear has no predecessor and defines nothing; a full table stays
        // as it is until the next clear.
        if (state->old_code >= 0 && state->next_code < NUM_CODES) {
            LzwEntry& prev = state->table[state->old_code];
            LzwEntry& entry = state->table[state->next_code];
            entry.prev = state->old_code;
            entry.first = prev.first;
            entry.length = prev.length + 1;
            // A code that names the entry being defined ends in its own first byte, which is the
            // previous string's first: after "ab" the new string is "aba".
            entry.value = code < state->next_code ? state->table[code].first : prev.first;
            // With early change 1, storing entry 510 already moves to 10 bits; with 0 that waits
            // for entry 511.
            if (state->next_code >= (1 << state->code_len) - 1 - state->early_change &&
                state->code_len < MAX_BITS)
                state->code_len++;
            state->next_code++;
        }

        int length = state->table[code].length;
        if (length > NUM_CODES)
            return rvpdf_throw(RVPDF_HERE, "lzw string too long");
        // The links run from the last byte to the first, so the buffer fills from its end.
        for (int i = length - 1, c = code; i >= 0; i--) {
            state->out[i] = state->table[c].value;
            c = state->table[c].prev;
        }
        state->rp = 0;
        state->wp = length;
        state->old_code = code;
    }
}

void close_lzwd(rvpdf_stream* stm) {
    LzwState* state = static_cast<LzwState*>(stm->state);
    rvpdf_drop_stream(state->chain);
    state->~LzwState();
    rvpdf_free(state);
}

}  // namespace

rvpdf_stream* rvpdf_open_lzwd(rvpdf_stream* chain, rvpdf_obj* params) {
    LzwState* state = new (rvpdf_malloc(sizeof(LzwState))) LzwState();
    state->chain = chain;
    rvpdf_obj* early = rvpdf_dict_gets(params, "EarlyChange");
    if (early)
        state->early_change = rvpdf_to_int(early) ? 1 : 0;
    for (int i = 0; i < NUM_CODES; i++) {
        LzwEntry& e = state->table[i];
        e.prev = -1;
        e.length = i < 256 ? 1 : 0;
        e.value = (unsigned char)i;
        e.first = (unsigned char)i;
    }
    return rvpdf_new_stream(state, read_lzwd, close_lzwd);
}
