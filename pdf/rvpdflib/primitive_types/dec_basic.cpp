// Length limiter, ASCIIHex, ASCII85, RunLength, RC4 and AES filters.
#include <cstring>
#include <new>

#include "filters.h"
#include "primt_crypto.h"

namespace {

// Decodes six simple stream filters, each a pull stream stacked on another one. An open function
// allocates a state that holds the chain to read from, and the matching read function fills the
// caller's buffer, returning the byte count, 0 at the end or a negative error. Progress is kept in
// the state, so a read may stop inside a digit pair, a group, a run or a cipher buffer and the
// next call goes on from there. Closing a filter also drops its chain, so whoever opens one hands
// the chain over.
bool is_filter_white(int c) {
    return c == 0x00 || c == 0x08 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' ||
           c == 0x7F;
}

template <typename State>
State* state_of(rvpdf_stream* stm) {
    return static_cast<State*>(stm->state);
}

// The destructor has to be called by hand because new_state builds the object inside rvpdf_malloc
// memory; it is what clears the key material of the two cipher states. State must be the type the
// stream was opened with, since the void pointer carries no type to check.
template <typename State>
void close_filter(rvpdf_stream* stm) {
    State* state = state_of<State>(stm);
    rvpdf_drop_stream(state->chain);
    state->~State();
    rvpdf_free(state);
}

template <typename State>
rvpdf_stream* open_filter(State* state, rvpdf_read_fn read) {
    return rvpdf_new_stream(state, read, close_filter<State>);
}

template <typename State>
State* new_state() {
    return new (rvpdf_malloc(sizeof(State))) State();
}

// Null filter: passes at most a given number of bytes.

struct NullState {
    rvpdf_stream* chain = nullptr;
    int remaining = 0;
};

int read_null(rvpdf_stream* stm, unsigned char* buf, int len) {
    NullState* state = state_of<NullState>(stm);
    // A limit of zero or less reads as the end of the data. With 10 bytes remaining and a request
    // for 4, this reads 4 and leaves 6.
    int amount = len < state->remaining ? len : state->remaining;
    if (amount <= 0)
        return 0;
    int n = rvpdf_read(state->chain, buf, amount);
    if (n < 0)
        return rvpdf_rethrow(RVPDF_HERE, n, "read error in null filter");
    // Counts what arrived, not what was asked for, so a short read from the chain does not use up
    // the limit.
    state->remaining -= n;
    return n;
}

// ASCIIHexDecode.

struct AhxState {
    rvpdf_stream* chain = nullptr;
    int high = -1;  // first digit of a pair not yet complete
    int eod = 0;
};

int read_ahxd(rvpdf_stream* stm, unsigned char* buf, int len) {
    AhxState* state = state_of<AhxState>(stm);
    int n = 0;
    while (n < len && !state->eod) {
        int c = rvpdf_read_byte(state->chain);
        if (c < 0) {
            state->eod = 1;
            break;
        }
        int v = rvpdf_hex_value(c);
        if (v >= 0) {
            // The first digit waits in the state, even across calls; '4' followed by '1' gives the
            // byte 0x41.
            if (state->high < 0) {
                state->high = v;
            } else {
                buf[n++] = (unsigned char)(state->high << 4 | v);
                state->high = -1;
            }
        } else if (c == '>') {
            // An odd last digit is the high half of a byte whose low half is zero: '7' before the
            // marker gives 0x70. The loop condition has already ensured room for it.
            if (state->high >= 0)
                buf[n++] = (unsigned char)(state->high << 4);
            state->eod = 1;
        } else if (!is_filter_white(c)) {
            return rvpdf_throw(RVPDF_HERE, "bad data in ahxd: '%c'", c);
        }
    }
    return n;
}

// ASCII85Decode.

struct A85State {
    rvpdf_stream* chain = nullptr;
    unsigned word = 0;
    int count = 0;
    unsigned char bp[4] = {};
    int rp = 0;
    int wp = 0;
    int eod = 0;
};

// Hands out the top bytes of the word, most significant first, and clears the word and count for
// the next group. It overwrites bp, so the previous group must be drained first, as the loop in
// read_a85d does.
void a85_emit(A85State* state, int bytes) {
    for (int i = 0; i < bytes; i++)
        state->bp[i] = (unsigned char)(state->word >> (24 - 8 * i));
    state->rp = 0;
    state->wp = bytes;
    state->word = 0;
    state->count = 0;
}

int read_a85d(rvpdf_stream* stm, unsigned char* buf, int len) {
    A85State* state = state_of<A85State>(stm);
    int n = 0;
    for (;;) {
        while (n < len && state->rp < state->wp)
            buf[n++] = state->bp[state->rp++];
        // Tested after the drain, so that the bytes of a final short group still get out once eod
        // is set.
        if (n == len || state->eod)
            return n;
        int c = rvpdf_read_byte(state->chain);
        if (c < 0) {
            state->eod = 1;
        } else if (c >= '!' && c <= 'u') {
            state->word = state->word * 85 + unsigned(c - '!');
            if (++state->count == 5)
                a85_emit(state, 4);
        } else if (c == 'z' && state->count == 0) {
            a85_emit(state, 4);
        } else if (c == '~') {
            if (rvpdf_read_byte(state->chain) != '>')
                rvpdf_warn("bad eod marker in a85d");
            // A short group of n digits yields n - 1 bytes. The missing digits are made up by
            // scaling the word and adding ones below the wanted bytes, which makes up for the
            // encoder's rounding down. Digits 24 and 63 give 2103, times 614125 plus 0xFFFFFF is
            // 1308282090, whose top byte is 0x4D. A count of zero adds nothing.
            switch (state->count) {
            case 1:
                return rvpdf_throw(RVPDF_HERE, "partial final byte in a85d");
            case 2:
                state->word = state->word * (85 * 85 * 85) + 0xFFFFFF;
                a85_emit(state, 1);
                break;
            case 3:
                state->word = state->word * (85 * 85) + 0xFFFF;
                a85_emit(state, 2);
                break;
            case 4:
                state->word = state->word * 85 + 0xFF;
                a85_emit(state, 3);
                break;
            }
            state->eod = 1;
        } else if (!is_filter_white(c)) {
            return rvpdf_throw(RVPDF_HERE, "bad data in a85d: '%c'", c);
        }
    }
}

// RunLengthDecode.

struct RldState {
    rvpdf_stream* chain = nullptr;
    int run = 0;
    int n = 0;
    int c = 0;
};

int read_rld(rvpdf_stream* stm, unsigned char* buf, int len) {
    RldState* state = state_of<RldState>(stm);
    int n = 0;
    while (n < len) {
        // The end marker 128 stays in run, so later calls also stop here.
        if (state->run == 128)
            return n;
        if (state->n == 0) {
            state->run = rvpdf_read_byte(state->chain);
            // Data that ends between runs counts as ended by the marker; ending inside a run is an
            // error.
            if (state->run < 0)
                state->run = 128;
            // A length byte of 5 announces 6 literal bytes, while 254 announces 257 - 254 = 3
            // copies of the next byte.
            if (state->run < 128)
                state->n = state->run + 1;
            if (state->run > 128) {
                state->n = 257 - state->run;
                state->c = rvpdf_read_byte(state->chain);
                if (state->c < 0)
                    return rvpdf_throw(RVPDF_HERE, "premature end of data in run length decode");
            }
        }
        if (state->run < 128) {
            while (n < len && state->n > 0) {
                int c = rvpdf_read_byte(state->chain);
                if (c < 0)
                    return rvpdf_throw(RVPDF_HERE, "premature end of data in run length decode");
                buf[n++] = (unsigned char)c;
                state->n--;
            }
        } else if (state->run > 128) {
            while (n < len && state->n > 0) {
                buf[n++] = (unsigned char)state->c;
                state->n--;
            }
        }
    }
    return n;
}

// RC4 decryption.

struct Arc4State {
    rvpdf_stream* chain = nullptr;
    rvpdf_arc4_ctx arc4 = {};
    ~Arc4State() { memset(&arc4, 0, sizeof arc4); }
};

int read_arc4(rvpdf_stream* stm, unsigned char* buf, int len) {
    Arc4State* state = state_of<Arc4State>(stm);
    int n = rvpdf_read(state->chain, buf, len);
    if (n < 0)
        return rvpdf_rethrow(RVPDF_HERE, n, "read error in arc4 filter");
    // RC4 is its own inverse, so the encrypt call decrypts. The keystream position lives in arc4,
    // so the bytes must pass through once and in order.
    rvpdf_arc4_encrypt(&state->arc4, buf, buf, unsigned(n));
    return n;
}

// AES-CBC decryption with the IV in the first 16 bytes and padding in the last block.

struct AesdState {
    rvpdf_stream* chain = nullptr;
    int keyok = 0;
    rvpdf_aes_ctx aes = {};
    unsigned char iv[16] = {};
    int ivcount = 0;
    unsigned char bp[RVPDF_STREAM_BUFFER] = {};  // decrypted, not yet handed out
    int rp = 0;
    int wp = 0;
    ~AesdState() {
        memset(&aes, 0, sizeof aes);
        memset(bp, 0, sizeof bp);
    }
};

// Looks ahead without consuming anything, filling the chain's buffer if it is empty. An error
// counts as the end.
bool chain_at_end(rvpdf_stream* chain) {
    if (chain->rp < chain->wp)
        return false;
    if (chain->eof || chain->error)
        return true;
    rvpdf_fill_buffer(chain);
    return chain->rp >= chain->wp;
}

// Decrypts the next run of whole blocks into the state's buffer; 0 at the end of the data.
int refill_aesd(AesdState* state) {
    // A full buffer must be a multiple of 16 bytes, or the partial block test would refuse sound
    // data.
    int k = rvpdf_read_fully(state->chain, state->bp, int(sizeof state->bp));
    if (k < 0)
        return rvpdf_rethrow(RVPDF_HERE, k, "read error in aes filter");
    if (k % 16)
        return rvpdf_throw(RVPDF_HERE, "partial block in aes filter");
    // CBC ties each block to the ciphertext before it, so the same iv array is passed at every
    // refill.
    rvpdf_aes_crypt_cbc(&state->aes, RVPDF_AES_DECRYPT, k, state->iv, state->bp, state->bp);
    state->rp = 0;
    state->wp = k;
    // Padding sits in the last block alone, and a buffer filled exactly up to the end looks like
    // any other, hence the look ahead. With k = 32 and a last byte of 5, 27 bytes are handed out.
    if (k > 0 && chain_at_end(state->chain)) {
        int pad = state->bp[k - 1];
        if (pad == 0 || pad > 16)
            return rvpdf_throw(RVPDF_HERE, "aes padding out of range: %d", pad);
        state->wp = k - pad;
    }
    // Returns the bytes read, not those left after the padding: a block of nothing but padding
    // gives 16 here, and 0 is kept for the real end.
    return k;
}

int read_aesd(rvpdf_stream* stm, unsigned char* buf, int len) {
    AesdState* state = state_of<AesdState>(stm);
    // A bad key is noted when the filter is opened and reported here, as the open function returns
    // a stream and no error code.
    if (!state->keyok)
        return rvpdf_throw(RVPDF_HERE, "aes key length not 16, 24 or 32 bytes");
    while (state->ivcount < 16) {
        int c = rvpdf_read_byte(state->chain);
        if (c < 0)
            return rvpdf_throw(RVPDF_HERE, "premature end in aes filter");
        state->iv[state->ivcount++] = (unsigned char)c;
    }
    int n = 0;
    while (n < len) {
        if (state->rp < state->wp) {
            int k = state->wp - state->rp < len - n ? state->wp - state->rp : len - n;
            memcpy(buf + n, state->bp + state->rp, size_t(k));
            state->rp += k;
            n += k;
            continue;
        }
        int k = refill_aesd(state);
        if (k < 0)
            return k;
        if (k == 0)
            break;
    }
    return n;
}

}  // namespace

rvpdf_stream* rvpdf_open_null(rvpdf_stream* chain, int len) {
    NullState* state = new_state<NullState>();
    state->chain = chain;
    state->remaining = len;
    return open_filter(state, read_null);
}

rvpdf_stream* rvpdf_open_ahxd(rvpdf_stream* chain) {
    AhxState* state = new_state<AhxState>();
    state->chain = chain;
    return open_filter(state, read_ahxd);
}

rvpdf_stream* rvpdf_open_a85d(rvpdf_stream* chain) {
    A85State* state = new_state<A85State>();
    state->chain = chain;
    return open_filter(state, read_a85d);
}

rvpdf_stream* rvpdf_open_rld(rvpdf_stream* chain) {
    RldState* state = new_state<RldState>();
    state->chain = chain;
    return open_filter(state, read_rld);
}

rvpdf_stream* rvpdf_open_arc4(rvpdf_stream* chain, const unsigned char* key, unsigned keylen) {
    Arc4State* state = new_state<Arc4State>();
    state->chain = chain;
    rvpdf_arc4_init(&state->arc4, key, keylen);
    return open_filter(state, read_arc4);
}

rvpdf_stream* rvpdf_open_aesd(rvpdf_stream* chain, const unsigned char* key, unsigned keylen) {
    AesdState* state = new_state<AesdState>();
    state->chain = chain;
    // The length test comes first, so the key setup sees only lengths it can take, turned into
    // bits: 16 bytes become 128.
    state->keyok = (keylen == 16 || keylen == 24 || keylen == 32) &&
                   rvpdf_aes_setkey_dec(&state->aes, key, int(keylen * 8)) == 0;
    return open_filter(state, read_aesd);
}
