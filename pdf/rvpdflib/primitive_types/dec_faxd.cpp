// CCITTFaxDecode: ITU-T T.4 one-dimensional and mixed coding (Group 3) and T.6 (Group 4) into
// rows of packed pixels. Lines are kept as their changing elements; the finished line is drawn
// into a row of bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "filters.h"

namespace {

// Widest row decoded; wider parameters fail every read.
const int kMaxColumns = 1 << 20;

// Code values beyond run lengths.
const int kInvalid = -1;
// Marks the codes that switch to uncompressed data, which are refused with an error of their own.
// It is negative like kInvalid, so callers must test for it before the general test for negative
// values.
const int kUncompressed = -2;
// The order is fixed by kOffsets in decode_2d_mode, which is indexed by these values.
enum Mode { kPass = 0, kHorizontal, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3 };

struct Code {
    const char* bits;
    int value;
};

// Values below 64 end a run; the multiples of 64 add to it and are followed by another code.
const Code kWhite[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},
    {"1011", 4},         {"1100", 5},         {"1110", 6},         {"1111", 7},
    {"10011", 8},        {"10100", 9},        {"00111", 10},       {"01000", 11},
    {"001000", 12},      {"000011", 13},      {"110100", 14},      {"110101", 15},
    {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},
    {"0101000", 24},     {"0101011", 25},     {"0010011", 26},     {"0100100", 27},
    {"0011000", 28},     {"00000010", 29},    {"00000011", 30},    {"00011010", 31},
    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},    {"00010100", 35},
    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},
    {"00101101", 44},    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},
    {"00001011", 48},    {"01010010", 49},    {"01010011", 50},    {"01010100", 51},
    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},    {"01011000", 55},
    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

// The longest codes here have 13 bits, which sets the width of both run tables.
const Code kBlack[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
    {"0000001111", 64},
    {"000011001000", 128},
    {"000011001001", 192},
    {"000001011011", 256},
    {"000000110011", 320},
    {"000000110100", 384},
    {"000000110101", 448},
    {"0000001101100", 512},
    {"0000001101101", 576},
    {"0000001001010", 640},
    {"0000001001011", 704},
    {"0000001001100", 768},
    {"0000001001101", 832},
    {"0000001110010", 896},
    {"0000001110011", 960},
    {"0000001110100", 1024},
    {"0000001110101", 1088},
    {"0000001110110", 1152},
    {"0000001110111", 1216},
    {"0000001010010", 1280},
    {"0000001010011", 1344},
    {"0000001010100", 1408},
    {"0000001010101", 1472},
    {"0000001011010", 1536},
    {"0000001011011", 1600},
    {"0000001100100", 1664},
    {"0000001100101", 1728},
};

// Make-up codes of both colours beyond 1728.
const Code kExtended[] = {
    {"00000001000", 1792},  {"00000001100", 1856},           {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048},          {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240},          {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432},          {"000000011110", 2496},
    {"000000011111", 2560}, {"000000001111", kUncompressed},
};

// No mode code is longer than 7 bits, the width of the modes table.
const Code kModes[] = {
    {"0001", kPass},   {"001", kHorizontal},       {"1", kV0},    {"011", kVR1},
    {"000011", kVR2},  {"0000011", kVR3},          {"010", kVL1}, {"000010", kVL2},
    {"0000010", kVL3}, {"0000001", kUncompressed},
};

struct Entry {
    int16_t value;
    uint8_t len;  // 0 when no code starts with these bits
};

// A table indexed by the next `bits` bits of the data.
template <int Bits>
struct Table {
    Entry e[1 << Bits];
    // Stores a code in each slot whose index starts with its bits, so one look at the next bits
    // finds it whatever follows. The black code 11 in a 13-bit table has prefix 3 and fills the
    // 2048 slots from 6144 to 8191. A code longer than Bits would make the shift negative.
    void add(const Code* codes, size_t n) {
        for (size_t c = 0; c < n; c++) {
            int len = int(strlen(codes[c].bits));
            int prefix = 0;
            for (int i = 0; i < len; i++)
                prefix = prefix * 2 + (codes[c].bits[i] - '0');
            int first = prefix << (Bits - len);
            for (int i = 0; i < 1 << (Bits - len); i++)
                e[first + i] = {int16_t(codes[c].value), uint8_t(len)};
        }
    }
};

struct Tables {
    // The empty braces zero the entries, and a zero len is what marks bits that start no code.
    Table<13> white{};
    Table<13> black{};
    Table<7> modes{};
    Tables() {
        white.add(kWhite, sizeof kWhite / sizeof kWhite[0]);
        white.add(kExtended, sizeof kExtended / sizeof kExtended[0]);
        black.add(kBlack, sizeof kBlack / sizeof kBlack[0]);
        black.add(kExtended, sizeof kExtended / sizeof kExtended[0]);
        modes.add(kModes, sizeof kModes / sizeof kModes[0]);
    }
};

// Built on first use and kept for the life of the process; the tables are read-only afterwards.
const Tables& tables() {
    static const Tables* t = new Tables();
    return *t;
}

// Everything a fax stream remembers between reads. Codes are taken from acc and turned into
// changing elements in cur; finish_line paints those into row and makes them the new ref, and
// read_faxd hands row out bytewise. Elements at even positions in cur and ref turn the line black,
// those at odd positions turn it white, and the 2D decoding relies on this parity.
struct FaxState {
    rvpdf_stream* chain = nullptr;
    int k = 0;
    bool end_of_line = false;
    bool byte_align = false;
    int columns = 1728;
    int rows = 0;
    bool end_of_block = true;
    bool black_is_1 = false;
    int stride = 0;

    uint64_t acc = 0;  // bits not yet consumed, most significant first
    int nbits = 0;     // valid bits in acc
    // Total bits taken so far, needed to find the next byte boundary when lines are byte aligned.
    int64_t consumed = 0;
    bool chain_done = false;

    std::vector<int> ref;  // changing elements of the reference line, with sentinels
    std::vector<int> cur;  // changing elements of the coding line
    std::vector<unsigned char> row;
    int row_pos = 0;  // bytes of row handed out; stride when none is pending
    // EOLs seen in a row; decode_line resets it at each code.
    int eols = 0;
    int row_count = 0;
    bool two_d = false;
    bool done = false;
    // An error waits here until the bytes decoded before it have been handed out.
    rvpdf_error pending_error = 0;
};

// Tops acc up to at least 57 bits unless the chain has ended. Each byte goes right below the valid
// bits: with 3 valid, it is shifted by 53. Bits below the valid ones stay zero, which peek and
// decode_line rely on.
void fill(FaxState* s) {
    while (s->nbits <= 56 && !s->chain_done) {
        int c = rvpdf_read_byte(s->chain);
        if (c < 0) {
            s->chain_done = true;
            break;
        }
        s->acc |= uint64_t(c) << (56 - s->nbits);
        s->nbits += 8;
    }
}

// Does not fill, so callers do that first. n must be from 1 to 64, as a shift by 64 is undefined.
unsigned peek(FaxState* s, int n) {
    return unsigned(s->acc >> (64 - n));
}

void consume(FaxState* s, int n) {
    if (n > s->nbits)
        n = s->nbits;
    // A shift by the full 64 bits is undefined, so that case is set to zero directly.
    s->acc = n == 64 ? 0 : s->acc << n;
    s->nbits -= n;
    s->consumed += n;
}

// One code from a table; 0 and *len 0 at the end of the data.
template <int Bits>
int lookup(FaxState* s, const Table<Bits>& t, int* len) {
    fill(s);
    const Entry& e = t.e[peek(s, Bits)];
    if (e.len == 0) {
        *len = -1;
        return kInvalid;
    }
    // The match used zero bits from beyond the end of the data, so this is a code cut short and is
    // reported as the end.
    if (e.len > s->nbits) {
        *len = 0;
        return 0;
    }
    *len = e.len;
    consume(s, e.len);
    return e.value;
}

// A run of one colour: make-up codes, then a terminating code. *end when the data ended.
rvpdf_error decode_run(FaxState* s, int color, int start, const char* dim, int* run, bool* end) {
    // Adds up codes until one below 64 arrives: a white run of 200 is 010111 for 192, then 10011
    // for 8. A run of 0 is valid and lets a line begin with black.
    const Table<13>& t = color ? tables().black : tables().white;
    *run = 0;
    for (;;) {
        int len;
        int v = lookup(s, t, &len);
        if (len == 0) {
            *end = true;
            return 0;
        }
        if (v == kUncompressed)
            return rvpdf_throw(RVPDF_HERE, "uncompressed data in faxd");
        if (v < 0)
            return rvpdf_throw(RVPDF_HERE, "negative code in %s faxd", dim);
        *run += v;
        // Checked after each code, so a chain of make-up codes cannot carry the run past the row
        // or overflow the sum.
        if ((int64_t)start + *run > s->columns)
            return rvpdf_throw(RVPDF_HERE, "overflow in %s faxd", dim);
        if (v < 64)
            return 0;
    }
}

// Before the first code a0 is -1, a place left of the line, so that find_b1 can still find a
// change at pixel 0. Lengths are measured from 0.
int start_of(int a0) {
    return a0 < 0 ? 0 : a0;
}

rvpdf_error decode_1d(FaxState* s, int* a0, int* color, bool* end) {
    int run;
    rvpdf_error code = decode_run(s, *color, start_of(*a0), "1d", &run, end);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot decode 1d code");
    if (*end)
        return 0;
    *a0 = start_of(*a0) + run;
    // Runs of length 0 are recorded as well; leaving one out would swap the colours of the rest of
    // the line.
    s->cur.push_back(*a0);
    *color ^= 1;
    return 0;
}

// b1: the first changing element of the reference line after a0 to the colour opposite a0's.
size_t find_b1(const FaxState* s, int a0, int color) {
    // Starting at the colour and moving by two keeps to changes of the right kind. With elements
    // 10 and 20, white at -1 finds 10 and black at 10 finds 20. decode_line ends a line once a0
    // reaches the columns, so the search stops at the first sentinel of its parity and the element
    // after the result, used by pass mode, exists too.
    size_t i = size_t(color);
    while (i < s->ref.size() - 2 && s->ref[i] <= a0)
        i += 2;
    return i;
}

rvpdf_error decode_2d_mode(FaxState* s, int* a0, int* color, bool* end) {
    int len;
    int mode = lookup(s, tables().modes, &len);
    if (len == 0) {
        *end = true;
        return 0;
    }
    if (mode == kUncompressed)
        return rvpdf_throw(RVPDF_HERE, "uncompressed data in faxd");
    if (mode < 0)
        return rvpdf_throw(RVPDF_HERE, "invalid code in 2d faxd");
    size_t i = find_b1(s, *a0, *color);
    int b1 = s->ref[i];
    // Moves past the next change on the reference line without recording an element, so the
    // current colour simply runs on.
    if (mode == kPass) {
        *a0 = s->ref[i + 1];
        return 0;
    }
    // Reads two runs, this colour and then the other, so the colour is the same afterwards.
    // Neither is recorded until both are complete, which keeps the parity and means r2 is not used
    // unset.
    if (mode == kHorizontal) {
        int start = start_of(*a0);
        int r1;
        int r2;
        rvpdf_error code = decode_run(s, *color, start, "2d", &r1, end);
        if (!code && !*end)
            code = decode_run(s, *color ^ 1, start + r1, "2d", &r2, end);
        if (code || *end)
            return code;
        s->cur.push_back(start + r1);
        s->cur.push_back(start + r1 + r2);
        *a0 = start + r1 + r2;
        return 0;
    }
    // Vertical modes place the change up to 3 pixels from b1: with b1 at 20, kVR2 gives 22 and
    // kVL1 gives 19.
    static const int kOffsets[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
    int a1 = b1 + kOffsets[mode];
    // The two limits keep the elements inside the row and in rising order, whatever the offsets of
    // a damaged file ask for.
    if (a1 > s->columns)
        a1 = s->columns;
    if (a1 < start_of(*a0))
        a1 = start_of(*a0);
    s->cur.push_back(a1);
    *a0 = a1;
    *color ^= 1;
    return 0;
}

// A vertical code held back at a0 adds an element without moving on, so the column test in
// decode_line would not end such a line. The size test here does.
rvpdf_error decode_2d(FaxState* s, int* a0, int* color, bool* end) {
    rvpdf_error code = decode_2d_mode(s, a0, color, end);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot decode 2d code");
    // Each element of a sound line moves a0 on: no line has more elements than pixels.
    if (s->cur.size() > size_t(s->columns) + 4)
        return rvpdf_throw(RVPDF_HERE, "invalid code in 2d faxd (%d)", int(s->cur.size()));
    return 0;
}

void set_black(unsigned char* row, int from, int to) {
    // The leftmost pixel is the top bit. For pixels 3 up to but not including 18, this loop sets
    // 0x1F in the first byte, the next loop writes 0xFF whole, and the last sets 0xC0 in the
    // third.
    for (int x = from; x < to && x % 8; x++)
        row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
    int x = (from + 7) / 8 * 8;
    if (x >= to) {
        return;
    }
    for (; x + 8 <= to; x += 8)
        row[x / 8] = 0xFF;
    for (; x < to; x++)
        row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
}

// Draws the coding line into the row and makes it the reference line.
void finish_line(FaxState* s) {
    std::fill(s->row.begin(), s->row.end(), 0);
    for (size_t i = 0; i < s->cur.size(); i += 2) {
        int from = s->cur[i];
        // A black run with no closing element reaches the right edge.
        int to = i + 1 < s->cur.size() ? s->cur[i + 1] : s->columns;
        if (from < 0)
            from = 0;
        if (to > s->columns)
            to = s->columns;
        if (from < to)
            set_black(s->row.data(), from, to);
    }
    // The row is drawn with 1 for black, so the default polarity flips it, including the unused
    // bits at the end of the last byte.
    if (!s->black_is_1)
        for (unsigned char& b : s->row)
            b = (unsigned char)~b;
    s->ref = s->cur;
    // Three sentinels at the right edge let find_b1 start at either colour and still have an
    // element after its result, even for a blank line.
    for (int i = 0; i < 3; i++)
        s->ref.push_back(s->columns);
    s->cur.clear();
    s->row_pos = 0;
    s->row_count++;
    // Rows ends the data only when no end-of-block code is expected.
    if (!s->end_of_block && s->rows > 0 && s->row_count >= s->rows)
        s->done = true;
    // Without tag bits, K = 4 gives one 1D line followed by three 2D lines. A tag read after an
    // EOL replaces this choice.
    if (s->k > 0)
        s->two_d = s->row_count % s->k != 0;
    // After 13 bits in all, 3 more are skipped; after 16, none.
    if (s->byte_align && !s->end_of_line)
        consume(s, int((8 - s->consumed % 8) % 8));
}

// Before a code: EOLs (with their tag bit) and fill bits. 1 when an EOL was read.
int read_eol(FaxState* s) {
    fill(s);
    // An EOL is eleven zeros and a one. Longer runs of zeros are shortened by decode_line until
    // they match.
    if (s->nbits < 12 || peek(s, 12) != 1)
        return 0;
    consume(s, 12);
    s->eols++;
    if (s->k > 0) {
        fill(s);
        if (s->nbits > 0) {
            // The tag bit after an EOL tells how the next line is coded: 1 for 1D, 0 for 2D.
            s->two_d = peek(s, 1) == 0;
            consume(s, 1);
        }
    }
    // Two EOLs in a row end the data for a negative K, six otherwise.
    if (s->eols >= (s->k < 0 ? 2 : 6))
        s->done = true;
    return 1;
}

// Decodes the next line into the row. 1 with a row, 0 at the end of the data.
rvpdf_error decode_line(FaxState* s) {
    int a0 = -1;
    int color = 0;
    bool started = false;
    while (!s->done) {
        if (read_eol(s)) {
            // An EOL in the middle of a line closes it short, and what was decoded is still drawn.
            // Before the first code it is just passed over.
            if (started)
                break;
            continue;
        }
        fill(s);
        if (s->nbits == 0)
            break;
        // Fill bits, also those that end the data (the bits past its end read as zeros).
        if (peek(s, 12) == 0) {
            // One bit at a time, so that the one ending a long stretch of fill zeros lines up as
            // an EOL.
            consume(s, 1);
            continue;
        }
        s->eols = 0;
        started = true;
        bool end = false;
        bool two_d = s->k < 0 || (s->k > 0 && s->two_d);
        rvpdf_error code =
            two_d ? decode_2d(s, &a0, &color, &end) : decode_1d(s, &a0, &color, &end);
        if (code)
            return code;
        if (end)
            break;
        // The line is full. Stopping here also keeps a0 below the columns, which find_b1 needs.
        if (a0 >= s->columns)
            break;
    }
    if (!started)
        return 0;
    finish_line(s);
    return 1;
}

int read_faxd(rvpdf_stream* stm, unsigned char* buf, int len) {
    FaxState* s = static_cast<FaxState*>(stm->state);
    // Opening cannot report an error, so bad columns are refused at each read; stride and row were
    // left empty for them.
    if (s->columns < 1 || s->columns > kMaxColumns)
        return rvpdf_throw(RVPDF_HERE, "invalid columns in faxd: %d", s->columns);
    int n = 0;
    while (n < len) {
        if (s->row_pos < s->stride) {
            int k = s->stride - s->row_pos < len - n ? s->stride - s->row_pos : len - n;
            memcpy(buf + n, s->row.data() + s->row_pos, size_t(k));
            s->row_pos += k;
            n += k;
            continue;
        }
        // Reached only with the current row used up, so finished rows go out before the end or an
        // error takes effect.
        if (s->pending_error || s->done)
            break;
        rvpdf_error code = decode_line(s);
        if (code < 0) {
            s->pending_error = code;
            break;
        }
        if (code == 0)
            s->done = true;
    }
    // Returned only when this call has no bytes to give; the error stays set, so later calls fail
    // as well.
    if (n == 0 && s->pending_error)
        return s->pending_error;
    return n;
}

// The bytes must go back before the chain is dropped, as the chain may not outlive that call.
void close_faxd(rvpdf_stream* stm) {
    FaxState* s = static_cast<FaxState*>(stm->state);
    // Whole bytes read ahead belong to whatever reads the chain next.
    for (int i = 0; i < s->nbits / 8; i++)
        rvpdf_unread_byte(s->chain);
    rvpdf_drop_stream(s->chain);
    s->~FaxState();
    rvpdf_free(s);
}

// A value of another type counts as missing and gives the default, as in param_int.
bool param_bool(rvpdf_obj* params, const char* key, bool dflt) {
    rvpdf_obj* v = rvpdf_dict_gets(params, key);
    return rvpdf_is_bool(v) ? rvpdf_to_bool(v) != 0 : dflt;
}

int param_int(rvpdf_obj* params, const char* key, int dflt) {
    rvpdf_obj* v = rvpdf_dict_gets(params, key);
    return rvpdf_is_int(v) ? rvpdf_to_int(v) : dflt;
}

}  // namespace

rvpdf_stream* rvpdf_open_faxd(rvpdf_stream* chain, rvpdf_obj* params) {
    FaxState* s = new (rvpdf_malloc(sizeof(FaxState))) FaxState();
    s->chain = chain;
    s->k = param_int(params, "K", 0);
    s->end_of_line = param_bool(params, "EndOfLine", false);
    s->byte_align = param_bool(params, "EncodedByteAlign", false);
    s->columns = param_int(params, "Columns", 1728);
    s->rows = param_int(params, "Rows", 0);
    s->end_of_block = param_bool(params, "EndOfBlock", true);
    s->black_is_1 = param_bool(params, "BlackIs1", false);
    if (s->columns >= 1 && s->columns <= kMaxColumns) {
        // Rounds up to whole bytes: 1728 columns take 216 bytes, 9 columns take 2.
        s->stride = (s->columns - 1) / 8 + 1;
        s->row.assign(size_t(s->stride), 0);
        // Equal to stride means no row is waiting, so the first read decodes one.
        s->row_pos = s->stride;
        // The line above the first is taken as all white: it has no changes, just the sentinels.
        s->ref.assign(3, s->columns);
        s->cur.reserve(64);
    }
    // With a positive K the first line is 1D unless a tag bit says otherwise.
    s->two_d = s->k < 0;
    return rvpdf_new_stream(s, read_faxd, close_faxd);
}
