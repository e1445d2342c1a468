// Document open: version, startxref, cross-reference tables and streams along the /Prev chain,
// and lazy loading of objects, also out of object streams.
#include "xref.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "objects/crypt.h"
#include "objects/lex.h"
#include "objects/parse.h"
#include "objects/repair.h"
#include "objects/stream.h"

namespace {

// Object streams whose dictionaries point into further object streams: a longer chain is refused.
const int kMaxObjStmDepth = 32;

// These are the six PDF white-space characters, NUL included. A negative c, the end of data,
// matches none of them, so a loop skipping blanks stops there.
bool is_white(int c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// The first byte that is not white space is put back, so the next peek, line or token starts on
// it. At end of data there is nothing to put back.
void skip_white(rvpdf_stream* f) {
    int c;
    do
        c = rvpdf_read_byte(f);
    while (c >= 0 && is_white(c));
    if (c >= 0)
        rvpdf_unread_byte(f);
}

// The marker must be the very first thing in the file. Anything in front of it fails this step and
// sends rvpdfs_open_xref_with_stream to rebuild.
rvpdf_error load_version(rvpdfs_xref* xref) {
    char buf[20];
    rvpdf_seek(xref->file, 0, 0);
    rvpdf_read_line(xref->file, buf, sizeof buf);
    if (strncmp(buf, "%PDF-", 5) != 0)
        return rvpdf_throw(RVPDF_HERE, "cannot recognize version marker");
    // The version is kept as ten times its number, so "%PDF-1.5" gives 15. It is clamped before
    // the cast because converting a double outside the range of int is undefined behaviour.
    double v = rvpdf_atof(buf + 5) * 10;
    xref->version = v >= INT_MAX ? INT_MAX : v <= 0 ? 0 : int(v);
    return 0;
}

// Looks only at the last 1024 bytes: in a file of 5000 bytes reading starts at 3976. The scratch
// buffer must have room for those bytes plus the terminator that stops rvpdf_atoi at the end of
// the data.
rvpdf_error read_start_xref(rvpdfs_xref* xref) {
    unsigned char* buf = reinterpret_cast<unsigned char*>(xref->scratch);
    int t = xref->file_size > 1024 ? xref->file_size - 1024 : 0;
    rvpdf_seek(xref->file, t, 0);
    int n = rvpdf_read_fully(xref->file, buf, xref->file_size - t);
    if (n < 0)
        return rvpdf_rethrow(RVPDF_HERE, n, "cannot read from file");
    buf[n] = 0;
    // Searching backwards finds the last startxref, the one written by the newest incremental
    // update. With fewer than 9 bytes read, i starts negative and the loop does not run.
    for (int i = n - 9; i >= 0; i--) {
        if (memcmp(buf + i, "startxref", 9) == 0) {
            i += 9;
            while (i < n && is_white(buf[i]))
                i++;
            xref->startxref = rvpdf_atoi(reinterpret_cast<char*>(buf + i));
            return 0;
        }
    }
    return rvpdf_throw(RVPDF_HERE, "cannot find startxref");
}

// Positions the file at a section offset taken from the file; offsets outside it are refused.
rvpdf_error seek_section(rvpdfs_xref* xref, int ofs) {
    if (ofs < 0 || ofs >= xref->file_size)
        return rvpdf_throw(RVPDF_HERE, "xref offset out of range: %d", ofs);
    rvpdf_seek(xref->file, ofs, 0);
    skip_white(xref->file);
    return 0;
}

// Reads the keyword and the opening "<<" itself, because rvpdfs_parse_dict is called with the
// opening token already consumed. On success the caller owns the dictionary put in trailer.
rvpdf_error expect_trailer(rvpdfs_xref* xref, rvpdf_obj** trailer) {
    int tok;
    int len;
    rvpdf_error code = rvpdfs_lex(&tok, xref->file, xref->scratch, RVPDFS_SCRATCH_SIZE, &len);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse trailer");
    if (tok != TOK_TRAILER)
        return rvpdf_throw(RVPDF_HERE, "expected trailer marker");
    code = rvpdfs_lex(&tok, xref->file, xref->scratch, RVPDFS_SCRATCH_SIZE, &len);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse trailer");
    if (tok != TOK_OPEN_DICT)
        return rvpdf_throw(RVPDF_HERE, "expected trailer dictionary");
    code = rvpdfs_parse_dict(trailer, xref, xref->file, xref->scratch, RVPDFS_SCRATCH_SIZE);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse trailer");
    return 0;
}

// Subsection sizes come from the file: a count needs 20 bytes per entry in what is left of it.
rvpdf_error check_subsection(rvpdfs_xref* xref, int start, int count) {
    int at = rvpdf_tell(xref->file);
    if (at < 0)
        return rvpdf_throw(RVPDF_HERE, "cannot tell in file");
    // With a file_size of 1000 and the position at 900, at most 5 entries are accepted. The sum is
    // taken in long long so that two large ints cannot wrap past the limit; later code can then
    // compute start + count as an int.
    if (start < 0 || count < 0 || count > (xref->file_size - at) / 20 ||
        (long long)start + count > RVPDFS_MAX_OBJECTS)
        return rvpdf_throw(RVPDF_HERE, "invalid xref subsection %d %d", start, count);
    return 0;
}

// The subsection line "start count"; text after the numbers is the first entry, read again.
rvpdf_error read_subsection_line(rvpdfs_xref* xref, int* start, int* count, bool warn) {
    char* buf = xref->scratch;
    rvpdf_read_line(xref->file, buf, RVPDFS_SCRATCH_SIZE);
    char* s = buf;
    char* first = rvpdf_strsep(&s, " ");
    // rvpdf_strsep leaves s null when the line has no blank, which means there is no second number
    // to read.
    if (!s)
        return rvpdf_throw(RVPDF_HERE, "invalid range marker in xref");
    *start = rvpdf_atoi(first);
    *count = rvpdf_atoi(rvpdf_strsep(&s, " "));
    if (s && *s != 0) {
        if (warn)
            rvpdf_warn("broken xref section. proceeding anyway.");
        // Goes back over the remaining text and two bytes for the line end. If "0000000000 65535
        // f" follows the numbers, that is 18 + 2 = 20 bytes, one whole entry, which the caller
        // then reads or skips like the others.
        rvpdf_seek(xref->file, -(2 + int(strlen(s))), 1);
    }
    return check_subsection(xref, *start, *count);
}

// A classic section; without entries it is read only for its trailer and its entries are skipped.
rvpdf_error read_classic_section(rvpdfs_xref* xref, rvpdf_obj** trailer, bool entries) {
    rvpdf_read_line(xref->file, xref->scratch, RVPDFS_SCRATCH_SIZE);
    if (strncmp(xref->scratch, "xref", 4) != 0)
        return rvpdf_throw(RVPDF_HERE, "cannot find xref marker");
    // A subsection line starts with a digit and the trailer keyword does not, so the loop ends at
    // the trailer without consuming any of it. A table with no subsections goes straight there.
    while (is_digit(rvpdf_peek_byte(xref->file))) {
        int start;
        int count;
        rvpdf_error code = read_subsection_line(xref, &start, &count, entries);
        if (code)
            return code;
        if (!entries) {
            // check_subsection has already bounded count by the bytes left in the file, so this
            // product and sum stay within file_size and cannot overflow.
            rvpdf_seek(xref->file, rvpdf_tell(xref->file) + count * 20, 0);
            continue;
        }
        // The table was sized from /Size of the first trailer, and a subsection may reach beyond
        // that. It has to grow before any entry pointer is taken, since resizing can move the
        // table.
        if ((long long)start + count > xref->len) {
            rvpdf_warn("broken xref section, proceeding anyway.");
            code = rvpdfs_resize_xref(xref, start + count);
            if (code)
                return code;
        }
        for (int i = 0; i < count; i++) {
            // Room past the 20 bytes: the fields are read at fixed distances after leading blanks.
            unsigned char entry[64] = {};
            int n = rvpdf_read_fully(xref->file, entry, 20);
            if (n < 0)
                return rvpdf_rethrow(RVPDF_HERE, n, "cannot read xref table");
            if (n < 20)
                return rvpdf_throw(RVPDF_HERE, "truncated xref table");
            rvpdfs_xref_entry* x = &xref->table[start + i];
            // A free entry counts as defined too: an object freed by a newer section stays free
            // although an older section still gives it an offset. The 20 bytes are consumed before
            // this test, so the next entry still starts in the right place.
            if (x->type)
                continue;
            char* s = reinterpret_cast<char*>(entry);
            while (s < reinterpret_cast<char*>(entry) + 20 && is_white(*s))
                s++;
            // An entry has fixed columns: in "0000000017 00000 n" the offset starts at 0, the
            // generation at 11 and the type letter is at 17. This one gives ofs 17, gen 0 and type
            // 'n'.
            int type = (unsigned char)s[17];
            if (type != 'f' && type != 'n' && type != 'o')
                return rvpdf_throw(RVPDF_HERE, "unexpected xref type: %#x (%d %d R)", type,
                                   start + i, 0);
            x->ofs = rvpdf_atoi(s);
            x->gen = rvpdf_atoi(s + 11);
            x->type = type;
        }
    }
    return expect_trailer(xref, trailer);
}

// Fetches just the newest trailer, before any entry is stored, because load_xref needs its /Size
// to size the table. This dictionary stays in xref->trailer and later supplies /Root, /Encrypt and
// /ID; the same section is read again for its entries by read_xref_sections.
rvpdf_error read_trailer(rvpdfs_xref* xref) {
    rvpdf_error code = seek_section(xref, xref->startxref);
    if (code)
        return code;
    int c = rvpdf_peek_byte(xref->file);
    if (c == 'x')
        return read_classic_section(xref, &xref->trailer, false);
    // A digit means an indirect object, "12 0 obj", that is, a cross-reference stream. Its
    // dictionary doubles as the trailer, so no stream data is decoded here.
    if (is_digit(c)) {
        code = rvpdfs_parse_ind_obj(&xref->trailer, xref, xref->file, xref->scratch,
                                    RVPDFS_SCRATCH_SIZE, nullptr, nullptr, nullptr);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse trailer (compressed)");
        return 0;
    }
    if (c < 0)
        return rvpdf_throw(RVPDF_HERE, "cannot recognize xref format: end of data");
    return rvpdf_throw(RVPDF_HERE, "cannot recognize xref format: '%c'", c);
}

// A big-endian field; the width comes from the file, so the end of the data ends the field.
int read_field(rvpdf_stream* stm, int width) {
    long long value = 0;
    for (int i = 0; i < width; i++) {
        int c = rvpdf_read_byte(stm);
        if (c < 0)
            break;
        // The bytes 0x01 0x2C give 1 * 256 + 44 = 300. Once the value passes INT_MAX it stops
        // growing, which keeps it within long long, but the remaining bytes are still consumed so
        // that the next field starts where it should.
        if (value <= INT_MAX)
            value = value * 256 + c;
    }
    return value > INT_MAX ? INT_MAX : int(value);
}

rvpdf_error read_new_xref_section(rvpdfs_xref* xref, rvpdf_stream* stm, int first, int count,
                                  const int w[3]) {
    // The range is checked against the table, which read_new_xref has already grown to /Size. An
    // /Index range beyond /Size therefore fails unless an earlier section made the table larger.
    if (first < 0 || count < 0 || (long long)first + count > xref->len)
        return rvpdf_throw(RVPDF_HERE, "xref stream has too many entries");
    for (int i = first; i < first + count; i++) {
        if (rvpdf_peek_byte(stm) < 0)
            return rvpdf_throw(RVPDF_HERE, "truncated xref stream");
        // All three fields are read before the entry is tested, since skipping a defined entry
        // must still move the stream past its bytes.
        int a = read_field(stm, w[0]);
        int b = read_field(stm, w[1]);
        int c = read_field(stm, w[2]);
        rvpdfs_xref_entry* x = &xref->table[i];
        if (x->type)
            continue;
        // A type field of width zero means type 1, an ordinary object at a file offset. An unknown
        // type number leaves type at 0, so the entry stays undefined and an older section can
        // still fill it.
        int t = w[0] ? a : 1;
        x->type = t == 0 ? 'f' : t == 1 ? 'n' : t == 2 ? 'o' : 0;
        // The second field is a file offset for type 'n', but for type 'o' it is the number of the
        // object stream holding the object. rvpdfs_cache_object passes it to load_obj_stm as such.
        x->ofs = w[1] ? b : 0;
        x->gen = w[2] ? c : 0;
    }
    return 0;
}

// Reads a cross-reference stream: parses its dictionary, grows the table to /Size, then decodes
// the data into entries. The dictionary is handed out through trailer even when a later step
// fails, so the caller has to drop it in that case too.
rvpdf_error read_new_xref(rvpdfs_xref* xref, rvpdf_obj** trailer) {
    int num = 0;
    int gen = 0;
    int stm_ofs = 0;
    rvpdf_error code = rvpdfs_parse_ind_obj(trailer, xref, xref->file, xref->scratch,
                                            RVPDFS_SCRATCH_SIZE, &num, &gen, &stm_ofs);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse compressed xref stream object");
    rvpdf_obj* dict = *trailer;

    rvpdf_obj* size = rvpdf_dict_gets(dict, "Size");
    if (!size)
        return rvpdf_throw(RVPDF_HERE, "xref stream missing Size entry (%d %d R)", num, gen);
    if (rvpdf_to_int(size) > xref->len) {
        code = rvpdfs_resize_xref(xref, rvpdf_to_int(size));
        if (code)
            return code;
    }
    if (num < 0 || num >= xref->len)
        return rvpdf_throw(RVPDF_HERE, "object id (%d %d R) out of range (0..%d)", num, gen,
                           xref->len - 1);
    rvpdf_obj* wobj = rvpdf_dict_gets(dict, "W");
    if (!wobj)
        return rvpdf_throw(RVPDF_HERE, "xref stream missing W entry (%d %d R)", num, gen);
    int w[3];
    for (int i = 0; i < 3; i++) {
        w[i] = rvpdf_to_int(rvpdf_array_get(wobj, i));
        if (w[i] < 0)
            return rvpdf_throw(RVPDF_HERE, "negative field width in xref stream (%d %d R)", num,
                               gen);
    }
    rvpdf_obj* index = rvpdf_dict_gets(dict, "Index");
    int total = rvpdf_to_int(size);

    rvpdf_stream* stm;
    // The stream is opened from the dictionary and data offset just parsed, because the table that
    // would normally locate this object is still being filled.
    code = rvpdfs_open_stream_at(&stm, xref, num, gen, dict, stm_ofs);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot open compressed xref stream (%d %d R)", num,
                             gen);
    if (index) {
        int n = rvpdf_array_len(index);
        // /Index holds pairs of first object and count: [0 1 20 3] fills entry 0 and then 20 to
        // 22. The ranges follow one another in the same data, so they must be read in this order
        // from one stream.
        for (int t = 0; t < n && !code; t += 2) {
            code = read_new_xref_section(xref, stm, rvpdf_to_int(rvpdf_array_get(index, t)),
                                         rvpdf_to_int(rvpdf_array_get(index, t + 1)), w);
            if (code)
                code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read xref stream section (%d %d R)",
                                     num, gen);
        }
    } else {
        // Without /Index the data covers every object from 0 up to /Size.
        code = read_new_xref_section(xref, stm, 0, total, w);
        if (code)
            code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read xref stream (%d %d R)", num, gen);
    }
    rvpdf_drop_stream(stm);
    return code;
}

// Chooses the reader by peeking, so either reader sees the section from its first byte. The
// trailer starts as null, which lets the caller tell after a failure whether there is a dictionary
// to drop.
rvpdf_error read_one_section(rvpdfs_xref* xref, int ofs, rvpdf_obj** trailer) {
    *trailer = nullptr;
    rvpdf_error code = seek_section(xref, ofs);
    if (code)
        return code;
    int c = rvpdf_peek_byte(xref->file);
    if (c == 'x')
        code = read_classic_section(xref, trailer, true);
    else if (is_digit(c))
        code = read_new_xref(xref, trailer);
    else
        return rvpdf_throw(RVPDF_HERE, "cannot recognize xref format");
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot read xref (ofs=%d)", ofs);
    return 0;
}

// Reads the section at ofs, then the chain behind it: /XRefStm before /Prev, each fully, depth
// first. Entries already defined stay, so the newest section must come first: the /Prev of a stream
// reached through /XRefStm (normally the /Prev of the table that names it) waits until the table's
// own chain has been read. A section reached again is not read twice: its entries are in already,
// and every offset being read once ends any loop.
rvpdf_error read_xref_sections(rvpdfs_xref* xref, int ofs) {
    static const char kPrev[] = "/Prev";
    static const char kXRefStm[] = "/XRefStm";
    struct Pending {
        int ofs;
        const char* via;  // null, kPrev or kXRefStm
        bool chain;       // on the /Prev chain from startxref, not behind an /XRefStm
    };
    // The back is read next and the front last. Take a table at 900 with /XRefStm 700 and /Prev
    // 300, where 700 also has /Prev 300. 300 and then 700 go to the back, so 700 is read first;
    // its own 300 goes to the front. The table's 300 is read next, and the copy at the front is
    // then skipped as visited.
    std::deque<Pending> pending{{ofs, nullptr, true}};
    std::unordered_set<int> visited;
    std::unordered_set<int> chain{ofs};
    while (!pending.empty()) {
        Pending p = pending.back();
        pending.pop_back();
        if (!visited.insert(p.ofs).second)
            continue;
        rvpdf_obj* trailer = nullptr;
        rvpdf_error code = read_one_section(xref, p.ofs, &trailer);
        if (code) {
            if (trailer)
                rvpdf_drop_obj(trailer);
            if (p.via)
                code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read %s xref section", p.via);
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot read xref section");
        }
        rvpdf_obj* prev = rvpdf_dict_gets(trailer, "Prev");
        // An offset that repeats on the main chain, such as 900 to 300 and back to 900, is
        // recorded in prev_loop and is not an error. Links behind an /XRefStm are left out of this
        // test, because a table and its stream normally name the same /Prev.
        if (prev && p.chain && !chain.insert(rvpdf_to_int(prev)).second)
            xref->prev_loop = 1;
        // via is compared by address, so it must point at these two arrays and not at another
        // string with the same text.
        if (prev && p.via == kXRefStm)
            pending.push_front({rvpdf_to_int(prev), kPrev, false});
        else if (prev)
            pending.push_back({rvpdf_to_int(prev), kPrev, p.chain});
        rvpdf_obj* xrefstm = rvpdf_dict_gets(trailer, "XRefStm");
        if (xrefstm)
            pending.push_back({rvpdf_to_int(xrefstm), kXRefStm, false});
        rvpdf_drop_obj(trailer);
    }
    return 0;
}

// A table whose offsets are shifted still reads: the catalog must be found where it points, else
// the file is rebuilt by scanning, as other readers do. Parsed only, not cached.
rvpdf_error check_root(rvpdfs_xref* xref) {
    rvpdf_obj* root = rvpdf_dict_gets(xref->trailer, "Root");
    int num = rvpdf_to_num(root);
    // A catalog kept in an object stream has type 'o' and no file offset of its own to verify, so
    // it passes without a check.
    if (!rvpdf_is_indirect(root) || num <= 0 || num >= xref->len || xref->table[num].type != 'n')
        return 0;
    rvpdf_seek(xref->file, xref->table[num].ofs, 0);
    rvpdf_obj* obj;
    // The start value of -1 can never equal num, which is positive here.
    int rnum = -1;
    rvpdf_error code = rvpdfs_parse_ind_obj(&obj, xref, xref->file, xref->scratch,
                                            RVPDFS_SCRATCH_SIZE, &rnum, nullptr, nullptr);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse the catalog (%d 0 R)", num);
    rvpdf_drop_obj(obj);
    if (rnum != num)
        return rvpdf_throw(RVPDF_HERE, "found object (%d 0 R) instead of the catalog (%d 0 R)",
                           rnum, num);
    return 0;
}

// Builds the table and then checks it as a whole. Any error returned here, including one from
// check_root, makes the open fall back to rebuilding the table.
rvpdf_error load_xref(rvpdfs_xref* xref) {
    rvpdf_obj* size = rvpdf_dict_gets(xref->trailer, "Size");
    if (!size)
        return rvpdf_throw(RVPDF_HERE, "trailer missing Size entry");
    rvpdf_error code = rvpdfs_resize_xref(xref, rvpdf_to_int(size));
    if (!code)
        code = read_xref_sections(xref, xref->startxref);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot read xref");
    if (xref->len < 1 || xref->table[0].type != 'f')
        return rvpdf_throw(RVPDF_HERE, "first object in xref is not free");
    // Only entries of type 'n' hold file offsets. Entries that no section defined keep type 0 and
    // pass here; they give an error only when rvpdfs_cache_object is asked for them.
    for (int i = 1; i < xref->len; i++) {
        rvpdfs_xref_entry* x = &xref->table[i];
        if (x->type == 'n' && (x->ofs <= 0 || x->ofs >= xref->file_size))
            return rvpdf_throw(RVPDF_HERE, "object offset out of range: %d (%d 0 R)", x->ofs, i);
    }
    return check_root(xref);
}

// Leaves a null table of length 0, which rvpdfs_resize_xref can grow again. Pointers borrowed from
// cached objects are no longer valid after this.
void drop_table(rvpdfs_xref* xref) {
    for (int i = 0; i < xref->len; i++)
        if (xref->table[i].obj)
            rvpdf_drop_obj(xref->table[i].obj);
    rvpdf_free(xref->table);
    xref->table = nullptr;
    xref->len = 0;
}

// The header of an object stream: count pairs of object number and offset from its data, read as
// they come (the declared count is not trusted for any allocation).
rvpdf_error read_obj_stm_header(rvpdfs_xref* xref, rvpdf_stream* stm, int num, int gen, int count,
                                std::vector<std::pair<int, int>>* members) {
    for (int i = 0; i < count; i++) {
        int pair[2];
        for (int& value : pair) {
            int tok;
            int len;
            rvpdf_error code = rvpdfs_lex(&tok, stm, xref->scratch, RVPDFS_SCRATCH_SIZE, &len);
            if (code || tok != TOK_INT)
                return rvpdf_throw(RVPDF_HERE, "corrupt object stream (%d %d R)", num, gen);
            // The number is taken out at once, because the next token overwrites the shared
            // scratch buffer.
            value = rvpdf_atoi(xref->scratch);
        }
        members->emplace_back(pair[0], pair[1]);
    }
    return 0;
}

// One member, parsed at its offset and cached when the table places that object in this stream. A
// cached object is never replaced: others may hold borrowed pointers to it.
rvpdf_error load_obj_stm_member(rvpdfs_xref* xref, rvpdf_stream* stm, int num, int gen, int n,
                                long long at, int length) {
    if (at < 0 || at > length)
        return rvpdf_throw(RVPDF_HERE, "object %d lies outside the data of stream (%d %d R)", n,
                           num, gen);
    rvpdf_seek(stm, int(at), 0);
    rvpdf_obj* obj;
    rvpdf_error code = rvpdfs_parse_stm_obj(&obj, xref, stm, xref->scratch, RVPDFS_SCRATCH_SIZE);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object %d in stream (%d %d R)", n, num,
                             gen);
    if (n < 1 || n >= xref->len) {
        rvpdf_drop_obj(obj);
        return rvpdf_throw(RVPDF_HERE, "object id (%d 0 R) out of range (0..%d)", n, xref->len - 1);
    }
    rvpdfs_xref_entry* x = &xref->table[n];
    // Suppose object 12 sits in stream 30, but a newer section places it in stream 45. Its entry
    // has ofs 45, so the copy found while reading stream 30 is dropped and cannot hide the newer
    // one.
    if (x->type == 'o' && x->ofs == num && !x->obj)
        x->obj = obj;
    else
        rvpdf_drop_obj(obj);
    return 0;
}

// Every member of an object stream, each read at its own offset in the decoded data, in any order
// and even overlapping, as the header places them. A member that cannot be read is left out and the
// others are still cached: a load succeeds for every member it read. Only a stream whose data or
// header cannot be read fails, and then it caches nothing.
rvpdf_error load_obj_stm_members(rvpdfs_xref* xref, int num, int gen) {
    rvpdf_obj* objstm;
    rvpdf_error code = rvpdfs_load_object(&objstm, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load object stream object (%d %d R)", num,
                             gen);
    // Resolved before any data is read: resolving moves the shared file position.
    int count = rvpdf_to_int(rvpdf_dict_gets(objstm, "N"));
    int first = rvpdf_to_int(rvpdf_dict_gets(objstm, "First"));
    rvpdf_drop_obj(objstm);

    rvpdf_buffer* data;
    code = rvpdfs_load_stream(&data, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot open object stream (%d %d R)", num, gen);
    // The length is taken and the stream opened on the buffer before this function gives up its
    // own reference to it.
    rvpdf_stream* stm = rvpdf_open_buffer(data);
    int length = data->len;
    rvpdf_drop_buffer(data);

    std::vector<std::pair<int, int>> members;
    // The whole header is read before any member, since each member seeks in the same stream and
    // would lose the header position. With /First 20, the pair 7 35 places object 7 at offset 55.
    code = read_obj_stm_header(xref, stm, num, gen, count, &members);
    for (size_t i = 0; i < members.size() && !code; i++) {
        int n = members[i].first;
        rvpdf_error failed = load_obj_stm_member(xref, stm, num, gen, n,
                                                 (long long)first + members[i].second, length);
        if (failed)
            rvpdf_catch(RVPDF_HERE, failed, "leaving out object %d of stream (%d %d R)", n, num,
                        gen);
    }
    rvpdf_drop_stream(stm);
    return code;
}

// Loads all members of a stream on the first request for one of them. busy catches a stream that
// needs one of its own members to load, such as its /Length; stm_depth limits chains through
// different streams, which would otherwise recurse without bound.
rvpdf_error load_obj_stm(rvpdfs_xref* xref, int num, int gen) {
    if (num < 0 || num >= xref->len)
        return rvpdf_throw(RVPDF_HERE, "object stream (%d %d R) out of range", num, gen);
    rvpdfs_xref_entry* x = &xref->table[num];
    if (x->loaded)
        return 0;
    if (x->busy)
        return rvpdf_throw(RVPDF_HERE, "object stream (%d %d R) needs itself to load", num, gen);
    if (xref->stm_depth >= kMaxObjStmDepth)
        return rvpdf_throw(RVPDF_HERE, "object streams nested deeper than %d", kMaxObjStmDepth);
    x->busy = 1;
    xref->stm_depth++;
    rvpdf_error code = load_obj_stm_members(xref, num, gen);
    xref->stm_depth--;
    // Loaded once, right or wrong: a member missing now will be missing on every later try.
    xref->table[num].busy = 0;
    // After a failed load, later calls return 0 at the loaded test. rvpdfs_cache_object then finds
    // no cached object and reports it as missing from its stream.
    xref->table[num].loaded = 1;
    return code;
}

// Table and trailer are both discarded first, so nothing from the failed reading mixes with what
// the scan finds.
rvpdf_error rebuild(rvpdfs_xref* xref) {
    drop_table(xref);
    if (xref->trailer) {
        rvpdf_drop_obj(xref->trailer);
        xref->trailer = nullptr;
    }
    return rvpdfs_repair_xref(xref);
}

// The security handler of the trailer's /Encrypt, and the caller's password when the empty one
// does not open the document. Without a password it opens unauthenticated.
rvpdf_error set_up_security(rvpdfs_xref* xref, const char* password) {
    rvpdf_obj* enc = rvpdf_dict_gets(xref->trailer, "Encrypt");
    // Without an /Encrypt dictionary, crypt stays null and the document is treated as unencrypted.
    if (!rvpdf_is_dict(enc))
        return 0;
    rvpdf_error code = rvpdfs_create_crypt(&xref->crypt, enc, rvpdf_dict_gets(xref->trailer, "ID"));
    // Failures in this function carry RVPDFS_ERROR_ENCRYPTED whatever the cause below, and the
    // caller does not answer them with a rebuild.
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, RVPDFS_ERROR_ENCRYPTED, "cannot decrypt document");
    if (rvpdfs_authenticate_password(xref, "") || !password)
        return 0;
    int r = xref->crypt->r;
    if (r < 2 || r > 5)
        return rvpdf_rethrow(RVPDF_HERE, RVPDFS_ERROR_ENCRYPTED,
                             "unsupported encryption revision %d", r);
    if (!rvpdfs_authenticate_password(xref, password))
        return rvpdf_rethrow(RVPDF_HERE, RVPDFS_ERROR_ENCRYPTED, "invalid password");
    return 0;
}

// A rebuilt trailer without /Root or /Info takes them from the objects: the last catalog, and the
// last object naming a creator or producer.
void find_root_and_info(rvpdfs_xref* xref) {
    bool want_root = !rvpdf_dict_gets(xref->trailer, "Root");
    bool want_info = !rvpdf_dict_gets(xref->trailer, "Info");
    if (!want_root && !want_info)
        return;
    for (int i = 1; i < xref->len; i++) {
        rvpdfs_xref_entry* x = &xref->table[i];
        if (x->type == 0 || x->type == 'f')
            continue;
        bool cached = x->obj != nullptr;
        rvpdf_obj* obj;
        rvpdf_error code = rvpdfs_load_object(&obj, xref, i, 0);
        if (code) {
            rvpdf_catch(RVPDF_HERE, code, "ignoring broken object (%d 0 R)", i);
            continue;
        }
        rvpdf_obj* type = rvpdf_dict_gets(obj, "Type");
        // want_root and want_info are not cleared after a match, so a later match overrides an
        // earlier one. An object that matches both is stored as /Root only.
        bool root = want_root && rvpdf_is_name(type) && !strcmp(rvpdf_to_name(type), "Catalog");
        bool info =
            want_info && (rvpdf_dict_gets(obj, "Creator") || rvpdf_dict_gets(obj, "Producer"));
        rvpdf_drop_obj(obj);
        if (root || info) {
            rvpdf_obj* ref = rvpdf_new_indirect(i, 0, xref);
            rvpdf_dict_puts(xref->trailer, root ? "Root" : "Info", ref);
            rvpdf_drop_obj(ref);
        }
        // Only looked at: a whole document is not kept in memory for this search.
        x = &xref->table[i];
        // Only objects this loop brought in are released, and only those of type 'n', which can be
        // parsed again from the file. A member of an object stream must stay: its stream is marked
        // loaded and is not read a second time.
        if (!cached && x->obj && x->type == 'n') {
            rvpdf_drop_obj(x->obj);
            x->obj = nullptr;
            x->crypt_pending = 0;
        }
    }
}

rvpdf_error finish_repair(rvpdfs_xref* xref) {
    rvpdf_error code = rvpdfs_repair_obj_stm(xref);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot repair document");
    find_root_and_info(xref);
    return 0;
}

}  // namespace

// Growing zeroes the new entries, which marks them undefined, with nothing cached. Shrinking from
// 10 to 6 entries first drops the objects cached in 6 to 9. The table can move, so an entry
// pointer taken before the call must not be used after it.
rvpdf_error rvpdfs_resize_xref(rvpdfs_xref* xref, int n) {
    if (n < 0 || n > RVPDFS_MAX_OBJECTS)
        return rvpdf_throw(RVPDF_HERE, "object table of %d entries refused", n);
    for (int i = n; i < xref->len; i++)
        if (xref->table[i].obj)
            rvpdf_drop_obj(xref->table[i].obj);
    xref->table = static_cast<rvpdfs_xref_entry*>(
        rvpdf_realloc_array(xref->table, n, sizeof(rvpdfs_xref_entry)));
    if (n > xref->len)
        memset(xref->table + xref->len, 0, sizeof(rvpdfs_xref_entry) * size_t(n - xref->len));
    xref->len = n;
    return 0;
}

// Opens in two stages. The tables are read as the file declares them, and any failure there leads
// to one rebuild by scanning; only when that fails too is the file given up. Security is set up
// afterwards, because the rebuild replaces the trailer that holds /Encrypt. The caller keeps its
// own reference to file.
rvpdf_error rvpdfs_open_xref_with_stream(rvpdfs_xref** out, rvpdf_stream* file,
                                         const char* password) {
    *out = nullptr;
    rvpdf_resolve_hook = rvpdfs_resolve_indirect;
    rvpdfs_xref* xref = static_cast<rvpdfs_xref*>(rvpdf_malloc(sizeof(rvpdfs_xref)));
    // Zeroed before any step can fail, so rvpdfs_free_xref finds null pointers and a table length
    // of 0 on every error path.
    memset(xref, 0, sizeof *xref);
    xref->file = rvpdf_keep_stream(file);

    // Offsets are ints: a file of 2 GiB or more cannot be read, whatever its tables say.
    rvpdf_seek(file, 0, 2);
    xref->file_size = rvpdf_tell(file);
    if (file->error || xref->file_size < 0) {
        rvpdfs_free_xref(xref);
        return rvpdf_throw(RVPDF_HERE, "file size beyond %d bytes", INT_MAX);
    }

    rvpdf_error code = load_version(xref);
    if (code)
        code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read version marker");
    if (!code) {
        code = read_start_xref(xref);
        if (code)
            code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read startxref");
    }
    if (!code) {
        code = read_trailer(xref);
        if (code)
            code = rvpdf_rethrow(RVPDF_HERE, code, "cannot read trailer");
    }
    if (!code)
        code = load_xref(xref);
    if (code) {
        rvpdf_catch(RVPDF_HERE, code, "trying to repair");
        code = rebuild(xref);
        if (code) {
            rvpdfs_free_xref(xref);
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot repair document");
        }
    }
    code = set_up_security(xref, password);
    // finish_repair loads objects, and rvpdfs_cache_object decrypts them only when the handler is
    // already authenticated, so it has to follow set_up_security.
    if (!code && xref->repaired)
        code = finish_repair(xref);
    if (code) {
        rvpdfs_free_xref(xref);
        return code;
    }
    *out = xref;
    return 0;
}

rvpdf_error rvpdfs_open_xref(rvpdfs_xref** out, const char* path, const char* password) {
    *out = nullptr;
    rvpdf_stream* file = rvpdf_open_file(path);
    if (!file)
        return rvpdf_throw(RVPDF_HERE, "cannot open file '%s': %s", path, strerror(errno));
    rvpdf_error code = rvpdfs_open_xref_with_stream(out, file, password);
    // The xref took its own reference to the stream on opening, so this one is dropped on success
    // and on failure alike.
    rvpdf_drop_stream(file);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load document '%s'", path);
    return 0;
}

rvpdf_error rvpdfs_open_xref_from_mem(rvpdfs_xref** out, const unsigned char* data, int len) {
    *out = nullptr;
    rvpdf_stream* file = rvpdf_open_memory(data, len);
    if (!file)
        return rvpdf_throw(RVPDF_HERE, "cannot open xref from mem");
    // No password can be given here. A document that would need one still opens, but
    // unauthenticated, and its objects are then cached without being decrypted.
    rvpdf_error code = rvpdfs_open_xref_with_stream(out, file, nullptr);
    rvpdf_drop_stream(file);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load document from mem");
    return 0;
}

void rvpdfs_free_xref(rvpdfs_xref* xref) {
    if (!xref)
        return;
    rvpdf_drop_store(xref->store);
    drop_table(xref);
    rvpdfs_drop_names(xref->names);
    rvpdfs_free_crypt(xref->crypt);
    rvpdf_drop_stream(xref->file);
    if (xref->trailer)
        rvpdf_drop_obj(xref->trailer);
    rvpdf_free(xref);
}

// Makes sure that table[num].obj is set whenever it returns 0; rvpdfs_load_object and
// rvpdfs_resolve_indirect use that pointer without testing it. gen serves only the error messages.
rvpdf_error rvpdfs_cache_object(rvpdfs_xref* xref, int num, int gen) {
    if (num < 0 || num >= xref->len)
        return rvpdf_throw(RVPDF_HERE, "object out of range (%d %d R); xref size %d", num, gen,
                           xref->len);
    rvpdfs_xref_entry* x = &xref->table[num];
    if (x->obj)
        return 0;
    // A reference to a free object is the null object in PDF, not an error.
    if (x->type == 'f') {
        x->obj = rvpdf_new_null();
        return 0;
    }
    if (x->type == 'n') {
        rvpdf_seek(xref->file, x->ofs, 0);
        rvpdf_obj* obj;
        int rnum;
        int rgen;
        int stm_ofs;
        rvpdf_error code = rvpdfs_parse_ind_obj(&obj, xref, xref->file, xref->scratch,
                                                RVPDFS_SCRATCH_SIZE, &rnum, &rgen, &stm_ofs);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object (%d %d R)", num, gen);
        // The number written at the offset must match, else a shifted table would deliver a
        // different object under this number.
        if (rnum != num) {
            rvpdf_drop_obj(obj);
            return rvpdf_throw(RVPDF_HERE, "found object (%d %d R) instead of (%d %d R)", rnum,
                               rgen, num, gen);
        }
        x->obj = obj;
        x->stm_ofs = stm_ofs;
        // Decryption uses the generation found at the object itself. Without an authenticated
        // handler the object is cached as read and flagged, which also happens in documents that
        // have no encryption at all.
        if (xref->crypt && xref->crypt->authenticated)
            rvpdfs_crypt_obj(xref->crypt, obj, num, rgen);
        else
            x->crypt_pending = 1;
        return 0;
    }
    if (x->type == 'o') {
        // Members are not decrypted one by one: in PDF the object stream is encrypted as a whole,
        // not the strings inside it.
        rvpdf_error code = load_obj_stm(xref, x->ofs, 0);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code,
                                 "cannot load object stream containing object (%d %d R)", num, gen);
        if (!xref->table[num].obj)
            return rvpdf_throw(RVPDF_HERE, "object (%d %d R) was not found in its object stream",
                               num, gen);
        return 0;
    }
    return rvpdf_throw(RVPDF_HERE, "assert: corrupt xref struct");
}

// Gives the caller a reference of its own, to be dropped after use; the cache keeps the other one.
rvpdf_error rvpdfs_load_object(rvpdf_obj** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_error code = rvpdfs_cache_object(xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load object (%d %d R) into cache", num, gen);
    *out = rvpdf_keep_obj(xref->table[num].obj);
    return 0;
}

// Returns a borrowed pointer in every case: the cached object, or ref itself when it is not a
// reference, has no xref or cannot be loaded. Callers must not drop the result, and may still get
// an indirect reference back after a failure.
rvpdf_obj* rvpdfs_resolve_indirect(rvpdf_obj* ref) {
    if (!rvpdf_is_indirect(ref))
        return ref;
    rvpdfs_xref* xref = rvpdf_get_xref(ref);
    if (!xref)
        return ref;
    int num = rvpdf_to_num(ref);
    int gen = rvpdf_to_gen(ref);
    rvpdf_error code = rvpdfs_cache_object(xref, num, gen);
    if (code) {
        rvpdf_catch(RVPDF_HERE, code, "cannot load object (%d %d R) into cache", num, gen);
        return ref;
    }
    return xref->table[num].obj;
}

void rvpdfs_update_object(rvpdfs_xref* xref, int num, int gen, rvpdf_obj* obj) {
    if (num < 0 || num >= xref->len) {
        rvpdf_warn("object out of range (%d %d R); xref size %d", num, gen, xref->len);
        return;
    }
    rvpdfs_xref_entry* x = &xref->table[num];
    // The new object is kept before the old one is dropped, so passing in the object that is
    // already cached does not free it in between.
    rvpdf_keep_obj(obj);
    if (x->obj)
        rvpdf_drop_obj(x->obj);
    x->obj = obj;
    // Marked as an ordinary object whatever it was before, so a free entry or a member of an
    // object stream can be replaced too. The object is then served from the cache, since
    // rvpdfs_cache_object returns before it looks at ofs.
    x->type = 'n';
    x->ofs = 0;
}
