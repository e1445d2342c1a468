// Repair: every "N G obj" header and every top-level trailer dictionary of the file is found by
// lexing it from the start; stream data is skipped by its /Length, or measured by searching for
// "endstream" when the length is wrong.
#include "repair.h"

#include <cstring>
#include <string>
#include <vector>

#include "objects/lex.h"
#include "objects/parse.h"
#include "objects/stream.h"

namespace {

// One accepted "N G obj" header. Records stay in file order, so the newest definition of a
// repeated number comes last. stm_ofs is 0 for an object without a stream.
struct Record {
    int num;
    int gen;
    int ofs;
    int stm_ofs;
    int stm_len;  // -1 when the dictionary's /Length is right
};

// The newest /Root, /Info, /Encrypt and /ID found, each kept.
struct Found {
    rvpdf_obj* root = nullptr;
    rvpdf_obj* info = nullptr;
    rvpdf_obj* encrypt = nullptr;
    rvpdf_obj* id = nullptr;
    Found() = default;
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found() {
        for (rvpdf_obj* o : {root, info, encrypt, id})
            if (o)
                rvpdf_drop_obj(o);
    }
};

// Replaces *held by the dictionary's value for key, keeping a reference because the callers drop
// dict right after. A missing key leaves the earlier find in place, so the four values may come
// from different trailers.
void take(rvpdf_obj** held, rvpdf_obj* dict, const char* key) {
    rvpdf_obj* v = nullptr;
    int i = rvpdf_dict_find(dict, key);
    if (i >= 0)
        v = rvpdf_dict_get_val(dict, i);
    if (!v)
        return;
    if (*held)
        rvpdf_drop_obj(*held);
    *held = rvpdf_keep_obj(v);
}

// The highest object number the table may hold: a file cannot hold more objects than bytes.
int max_number(const rvpdfs_xref* xref) {
    // A 20,000-byte file stops at object number 20,000, so a damaged header such as "8000000 0
    // obj" cannot make the table huge.
    return xref->file_size < RVPDFS_MAX_OBJECT_NUMBER ? xref->file_size : RVPDFS_MAX_OBJECT_NUMBER;
}

// scan_file fills this; build_table and build_trailer then read it. highest is the largest
// accepted object number and sets both the table size and the trailer's /Size.
struct Scan {
    rvpdfs_xref* xref;
    std::vector<Record> records;
    Found found;
    int highest = 0;
    std::string long_string;
};

// The token's text lands in xref->scratch, which the next token and the dictionary parser
// overwrite, so a number has to be converted before lexing on.
rvpdf_error lex(Scan& s, int* tok) {
    int len;
    return rvpdfs_lex(tok, s.xref->file, s.xref->scratch, RVPDFS_SCRATCH_SIZE, &len,
                      &s.long_string);
}

// Offset of the first "endstream" at or after from, searched in blocks; -1 when there is none.
int find_endstream(rvpdfs_xref* xref, int from) {
    static const char kWord[] = "endstream";
    const int kWordLen = 9;
    const int kBlock = 1 << 16;
    std::vector<unsigned char> block(size_t(kBlock) + kWordLen);
    int base = from;
    int kept = 0;
    rvpdf_seek(xref->file, from, 0);
    for (;;) {
        int n = rvpdf_read_fully(xref->file, block.data() + kept, kBlock);
        if (n <= 0)
            return -1;
        int have = kept + n;
        void* hit = memmem(block.data(), size_t(have), kWord, kWordLen);
        if (hit)
            return base + int(static_cast<unsigned char*>(hit) - block.data());
        // Carries over the last 8 bytes, one less than the word, so that an "endstream" split
        // between two blocks is still found. base follows the buffer's first byte: a search from
        // 1000 whose first read fills 65,536 bytes goes on with base 66,528.
        kept = have < kWordLen - 1 ? have : kWordLen - 1;
        memmove(block.data(), block.data() + have - kept, size_t(kept));
        base += have - kept;
    }
}

// After "stream": the data offset, and its measured length when the declared one is wrong.
rvpdf_error scan_stream_data(Scan& s, int declared, int* stm_ofs, int* stm_len) {
    rvpdfs_xref* xref = s.xref;
    // One line end belongs to the keyword: LF, CR LF or a lone CR. What follows is data, even if
    // it looks like another line end.
    int c = rvpdf_read_byte(xref->file);
    if (c == '\r' && rvpdf_peek_byte(xref->file) == '\n')
        rvpdf_read_byte(xref->file);
    *stm_ofs = rvpdf_tell(xref->file);
    if (*stm_ofs < 0)
        return rvpdf_throw(RVPDF_HERE, "cannot seek in file");
    *stm_len = -1;
    // A declared length is believed only if an endstream token follows the data it spans. Zero,
    // negative or missing lengths go straight to the search. The sum is 64-bit because a huge
    // /Length would overflow int.
    if (declared > 0 && (long long)*stm_ofs + declared < xref->file_size) {
        rvpdf_seek(xref->file, *stm_ofs + declared, 0);
        int tok;
        rvpdf_error code = lex(s, &tok);
        if (code)
            rvpdf_catch(RVPDF_HERE, code, "cannot find endstream token, falling back to scanning");
        else if (tok == TOK_ENDSTREAM)
            return 0;
    }
    // The search restarts at the first data byte. The measured length runs up to the word itself,
    // including a line end before it: data at 500 and "endstream" at 620 give 120.
    int at = find_endstream(xref, *stm_ofs);
    if (at < 0) {
        *stm_len = xref->file_size - *stm_ofs;
        rvpdf_seek(xref->file, xref->file_size, 0);
        return 0;
    }
    *stm_len = at - *stm_ofs;
    rvpdf_seek(xref->file, at + 9, 0);
    return 0;
}

// The object after "obj": its dictionary's entries of interest and its stream, if any.
rvpdf_error scan_object(Scan& s, int* stm_ofs, int* stm_len) {
    rvpdfs_xref* xref = s.xref;
    *stm_ofs = 0;
    *stm_len = -1;
    // Stays 0 unless /Length is an integer, and 0 makes scan_stream_data measure the data.
    // References cannot be followed yet, as the table is built only after the scan.
    int declared = 0;
    int tok;
    rvpdf_error code = lex(s, &tok);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object");
    if (tok == TOK_OPEN_DICT) {
        rvpdf_obj* dict;
        code = rvpdfs_parse_dict(&dict, xref, xref->file, xref->scratch, RVPDFS_SCRATCH_SIZE);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object");
        rvpdf_obj* type = rvpdf_dict_gets(dict, "Type");
        if (rvpdf_is_name(type) && !strcmp(rvpdf_to_name(type), "XRef")) {
            take(&s.found.encrypt, dict, "Encrypt");
            take(&s.found.id, dict, "ID");
        }
        int i = rvpdf_dict_find(dict, "Length");
        rvpdf_obj* len = i >= 0 ? rvpdf_dict_get_val(dict, i) : nullptr;
        if (rvpdf_is_int(len))
            declared = rvpdf_to_int(len);
        rvpdf_drop_obj(dict);
    }
    // Skips what is left of the object, whatever its type. tok still holds the object's first
    // token, so an empty "1 0 obj endobj" ends at once.
    while (tok != TOK_ENDOBJ && tok != TOK_STREAM && tok != TOK_ERROR && tok != TOK_EOF) {
        code = lex(s, &tok);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot scan for endobj or stream token");
    }
    if (tok != TOK_STREAM)
        return 0;
    code = scan_stream_data(s, declared, stm_ofs, stm_len);
    if (code)
        return code;
    code = lex(s, &tok);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot scan for endobj token");
    if (tok != TOK_ENDOBJ)
        rvpdf_warn("object missing 'endobj' token");
    return 0;
}

// Called for a dictionary outside any object, whether or not the word "trailer" precedes it. As
// take replaces earlier finds, the last dictionary that has a key decides it. One that does not
// parse fails the whole repair.
rvpdf_error scan_trailer(Scan& s) {
    rvpdf_obj* dict;
    rvpdf_error code =
        rvpdfs_parse_dict(&dict, s.xref, s.xref->file, s.xref->scratch, RVPDFS_SCRATCH_SIZE);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object");
    take(&s.found.encrypt, dict, "Encrypt");
    take(&s.found.id, dict, "ID");
    take(&s.found.root, dict, "Root");
    take(&s.found.info, dict, "Info");
    rvpdf_drop_obj(dict);
    return 0;
}

// Positions the file at the scan's start: 7 bytes past the first "%PDF" of its first 64 KiB.
rvpdf_error seek_start(rvpdfs_xref* xref) {
    rvpdf_seek(xref->file, 0, 0);
    int n = rvpdf_read(xref->file, reinterpret_cast<unsigned char*>(xref->scratch),
                       RVPDFS_SCRATCH_SIZE);
    if (n < 0)
        return rvpdf_rethrow(RVPDF_HERE, n, "cannot read from file");
    rvpdf_seek(xref->file, 0, 0);
    // A match ends at least 4 bytes before the end of what was read, so the jump of 7 stays inside
    // it. With "%PDF-1.4" at offset 0 the scan starts at the "4", an integer that the two numbers
    // of the next header push out of scan_file's memory.
    void* hit = n > 4 ? memmem(xref->scratch, size_t(n - 4), "%PDF", 4) : nullptr;
    if (hit)
        rvpdf_seek(xref->file, int(static_cast<char*>(hit) - xref->scratch) + 7, 0);
    return 0;
}

// Object 0 is refused because it heads the free list. A refused header costs only its own object,
// and highest is not raised.
void add_record(Scan& s, int num, int gen, int ofs, int stm_ofs, int stm_len) {
    if (num < 1 || num > max_number(s.xref) || gen < 0 || gen > RVPDFS_MAX_GENERATION) {
        rvpdf_warn("ignoring object header outside the object numbers (%d %d R)", num, gen);
        return;
    }
    s.records.push_back({num, gen, ofs, stm_ofs, stm_len});
    if (num > s.highest)
        s.highest = num;
}

// Remembers the last two integers and their offsets, because a header is recognised only when its
// "obj" arrives. In "12 0 obj" the 12 moves to n1 and o1 when the 0 is read, giving number 12,
// generation 0, at the offset of the 12.
rvpdf_error scan_file(Scan& s) {
    rvpdfs_xref* xref = s.xref;
    int n1 = 0, n2 = 0, o1 = 0, o2 = 0;
    for (;;) {
        int at = rvpdf_tell(xref->file);
        if (at < 0)
            return rvpdf_throw(RVPDF_HERE, "cannot tell in file");
        int tok;
        rvpdf_error code = lex(s, &tok);
        // An unreadable token at the top level ends the scan with success and keeps what was
        // found; a failure inside an object or trailer fails the repair.
        if (code) {
            rvpdf_catch(RVPDF_HERE, code, "ignoring the rest of the file");
            return 0;
        }
        if (tok == TOK_EOF)
            return 0;
        if (tok == TOK_INT) {
            n1 = n2;
            o1 = o2;
            n2 = rvpdf_atoi(xref->scratch);
            o2 = at;
        } else if (tok == TOK_OBJ) {
            int stm_ofs;
            int stm_len;
            code = scan_object(s, &stm_ofs, &stm_len);
            if (code)
                return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object (%d %d R)", n1, n2);
            add_record(s, n1, n2, o1, stm_ofs, stm_len);
        } else if (tok == TOK_OPEN_DICT) {
            code = scan_trailer(s);
            if (code)
                return code;
        }
    }
}

// Free entries, each naming the next free one above it, from the top down.
void chain_free_entries(rvpdfs_xref* xref) {
    rvpdfs_xref_entry* zero = &xref->table[0];
    if (zero->obj)
        rvpdf_drop_obj(zero->obj);
    *zero = {};
    zero->type = 'f';
    zero->gen = RVPDFS_MAX_GENERATION;
    int next = 0;
    // Going down lets each free entry point at the one met just before it, and the highest point
    // back at 0. With 2 and 5 free in a table of six, 5 names 0, 2 names 5 and 0 names 2.
    for (int i = xref->len - 1; i >= 0; i--) {
        rvpdfs_xref_entry* x = &xref->table[i];
        if (x->type == 0)
            x->type = 'f';
        if (x->type != 'f')
            continue;
        x->ofs = next;
        if (i > 0 && x->gen < RVPDFS_MAX_GENERATION)
            x->gen++;
        next = i;
    }
}

// Works in two passes, because loading an object in the second may follow references to others,
// whose offsets must be in place by then. In the first, a later record overwrites an earlier one
// with the same number.
rvpdf_error build_table(Scan& s) {
    rvpdfs_xref* xref = s.xref;
    rvpdf_error code = rvpdfs_resize_xref(xref, s.highest + 1);
    if (code)
        return code;
    for (const Record& r : s.records) {
        rvpdfs_xref_entry* x = &xref->table[r.num];
        if (x->obj) {
            rvpdf_drop_obj(x->obj);
            x->obj = nullptr;
        }
        x->type = 'n';
        x->ofs = r.ofs;
        x->gen = r.gen;
        x->stm_ofs = r.stm_ofs;
    }
    for (const Record& r : s.records) {
        // Only the record the table kept for its number.
        rvpdfs_xref_entry* x = &xref->table[r.num];
        // With object 7 at 100 and again at 900 the table keeps 900. The record at 100 is passed
        // over, or its length would land on the newer stream.
        if (r.stm_len < 0 || x->ofs != r.ofs)
            continue;
        rvpdf_obj* obj;
        code = rvpdfs_load_object(&obj, xref, r.num, r.gen);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot load stream object (%d %d R)", r.num,
                                 r.gen);
        rvpdf_obj* len = rvpdf_new_int(r.stm_len);
        rvpdf_dict_puts(obj, "Length", len);
        rvpdf_drop_obj(len);
        rvpdf_drop_obj(obj);
        // Marks that /Length in memory now differs from the file. The entry is looked up anew
        // because x would dangle if loading had resized the table.
        xref->table[r.num].measured = 1;
    }
    chain_free_entries(xref);
    return 0;
}

void build_trailer(Scan& s) {
    rvpdf_obj* trailer = rvpdf_new_dict(5);
    rvpdf_obj* size = rvpdf_new_int(s.highest + 1);
    rvpdf_dict_puts(trailer, "Size", size);
    rvpdf_drop_obj(size);
    const struct {
        const char* key;
        rvpdf_obj* value;
    } entries[] = {{"Root", s.found.root},
                   {"Info", s.found.info},
                   {"Encrypt", s.found.encrypt},
                   {"ID", s.found.id}};
    for (const auto& e : entries)
        if (e.value)
            rvpdf_dict_puts(trailer, e.key, e.value);
    s.xref->trailer = trailer;
}

// Where an entry's object lies in the file: its own offset, or its object stream's.
int entry_position(const rvpdfs_xref* xref, const rvpdfs_xref_entry* x) {
    if (x->type == 'n')
        return x->ofs;
    if (x->type == 'o' && x->ofs >= 0 && x->ofs < xref->len)
        return xref->table[x->ofs].ofs;
    // Lies before every real offset, so register_members lets a new member replace such an entry.
    return -1;
}

// The header of one object stream: each member takes its entry when that entry is undefined,
// free, or its object lies before this stream in the file (the later object wins).
rvpdf_error register_members(rvpdfs_xref* xref, int num, int count, rvpdf_stream* stm) {
    char buf[256];
    int here = xref->table[num].ofs;
    // The header holds pairs of object number and offset. The number and the pair's index are
    // used; the offset is only checked to be an integer. In stream 10, "11 0 12 45" makes entry 11
    // its member 0 and entry 12 its member 1.
    for (int i = 0; i < count; i++) {
        int tok;
        int len;
        rvpdf_error code = rvpdfs_lex(&tok, stm, buf, sizeof buf, &len);
        int member = code || tok != TOK_INT ? -1 : rvpdf_atoi(buf);
        if (member < 1 || member > max_number(xref))
            return rvpdf_throw(RVPDF_HERE, "corrupt object stream (%d %d R)", num, 0);
        if (member >= xref->len) {
            code = rvpdfs_resize_xref(xref, member + 1);
            if (code)
                return code;
        }
        rvpdfs_xref_entry* x = &xref->table[member];
        // For a stream at 800, an object at 300 gives way and one at 1200 stays. The comparison is
        // strict, so a number listed twice in one stream keeps its first place and a stream
        // listing its own number does not replace itself.
        if (x->type == 'f' || x->type == 0 || entry_position(xref, x) < here) {
            if (x->obj)
                rvpdf_drop_obj(x->obj);
            *x = {};
            x->type = 'o';
            x->ofs = num;
            x->gen = i;
        }
        code = rvpdfs_lex(&tok, stm, buf, sizeof buf, &len);
        if (code || tok != TOK_INT)
            return rvpdf_throw(RVPDF_HERE, "corrupt object stream (%d %d R)", num, 0);
    }
    return 0;
}

// Failures are not passed on: a stream that cannot be loaded, opened or parsed is given up, and
// members registered before the fault stay.
void repair_one_obj_stm(rvpdfs_xref* xref, int num) {
    rvpdf_obj* obj;
    if (rvpdfs_load_object(&obj, xref, num, xref->table[num].gen))
        return;
    rvpdf_obj* type = rvpdf_dict_gets(obj, "Type");
    bool objstm = rvpdf_is_name(type) && !strcmp(rvpdf_to_name(type), "ObjStm");
    int count = rvpdf_to_int(rvpdf_dict_gets(obj, "N"));
    rvpdf_drop_obj(obj);
    if (!objstm)
        return;
    rvpdf_stream* stm;
    rvpdf_error code = rvpdfs_open_stream(&stm, xref, num, xref->table[num].gen);
    if (code) {
        rvpdf_catch(RVPDF_HERE, code, "cannot open object stream object (%d %d R)", num, 0);
        return;
    }
    code = register_members(xref, num, count, stm);
    if (code)
        rvpdf_catch(RVPDF_HERE, code, "corrupt object stream (%d %d R)", num, 0);
    rvpdf_drop_stream(stm);
}

}  // namespace

// Scans the whole file before building, so the table's size is known when the first entry is
// written. On failure no trailer is set and repaired is left alone, though entries may already be
// filled in.
rvpdf_error rvpdfs_repair_xref(rvpdfs_xref* xref) {
    rvpdf_error code = seek_start(xref);
    if (code)
        return code;
    Scan s{xref, {}, {}, 0, {}};
    code = scan_file(s);
    if (!code)
        code = build_table(s);
    if (code)
        return code;
    build_trailer(s);
    xref->repaired = 1;
    return 0;
}

// Reads object streams through rvpdfs_open_stream, which decrypts only when xref->crypt is set. An
// encrypted document therefore needs its crypt state set up between rvpdfs_repair_xref, which
// supplies the /Encrypt entry, and this call.
rvpdf_error rvpdfs_repair_obj_stm(rvpdfs_xref* xref) {
    // The table may grow while members are registered: only the entries there now are streams.
    int n = xref->len;
    // The type is tested when an entry's turn comes, so a stream whose number an earlier object
    // stream has taken over is passed by.
    for (int i = 1; i < n; i++)
        if (xref->table[i].type == 'n' && xref->table[i].stm_ofs != 0)
            repair_one_obj_stm(xref, i);
    // Entries no header and no stream defines load as null.
    for (int i = 0; i < xref->len; i++)
        if (xref->table[i].type == 0)
            xref->table[i].type = 'f';
    return 0;
}
