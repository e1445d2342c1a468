// Parser of PDF objects over the lexer.
#include "parse.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lex.h"
#include "xref.h"

// Builds PDF objects from the lexer's tokens by recursive descent. The entry points at the end put
// document, stream and token buffer into a Parser that the helpers pass along. Each token may
// overwrite that buffer, so a name or number is converted before the next one is read. Containers
// gather their members in Items and are created when the closing token arrives. An integer can
// begin a reference such as 12 0 R, so the parser reads further tokens before settling what it is.
// Name objects are shared through this table, which the document holds.
struct rvpdfs_names {
    // Keys view the text of their name objects, which the map keeps alive.
    std::unordered_map<std::string_view, rvpdf_obj*> objects;
    ~rvpdfs_names() {
        for (auto& entry : objects)
            rvpdf_drop_obj(entry.second);
    }
};

// Null is accepted, as delete ignores it; a document has no table until its first name is parsed.
void rvpdfs_drop_names(rvpdfs_names* names) {
    delete names;
}

namespace {

// State of one call of an entry point. The buffer belongs to the caller, while long_string lives
// as long as the call and is reused by its string tokens.
struct Parser {
    rvpdfs_xref* xref;
    rvpdf_stream* f;
    char* buf;
    int size;
    // The bytes of a string token longer than buf.
    std::string long_string = {};
};

// A new reference to the name object of the text, shared within the parser's document.
rvpdf_obj* name_object(Parser& p, const char* text) {
    // Without a document there is no table to share, so each call makes a new object.
    if (!p.xref)
        return rvpdf_new_name(text);
    if (!p.xref->names)
        p.xref->names = new rvpdfs_names();
    auto& objects = p.xref->names->objects;
    auto it = objects.find(std::string_view(text));
    if (it != objects.end())
        return rvpdf_keep_obj(it->second);
    rvpdf_obj* name = rvpdf_new_name(text);
    // The key views the text inside the name object, because text points into the token buffer and
    // would change with the next token. The map keeps the reference from rvpdf_new_name and the
    // caller gets a second one.
    objects.emplace(std::string_view(rvpdf_to_name(name)), name);
    return rvpdf_keep_obj(name);
}

// Items of a container being parsed, collected first so that the container is allocated once at
// its final size. Holds one reference on each item until the container is built.
class Items {
public:
    Items() = default;
    // Runs on success and on failure alike, so the parse functions can leave at any point without
    // dropping the collected items themselves.
    ~Items() {
        for (int i = 0; i < count_; i++)
            rvpdf_drop_obj(at(i));
    }
    // A copy would drop the same references a second time.
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    // Takes over the caller's reference.
    void add(rvpdf_obj* obj) {
        if (count_ < kInline)
            inline_[count_] = obj;
        else
            more_.push_back(obj);
        count_++;
    }

    rvpdf_obj* to_array() {
        rvpdf_obj* array = rvpdf_new_array(count_);
        for (int i = 0; i < count_; i++)
            rvpdf_array_push(array, at(i));
        return array;
    }

    // Pairs of key and value; a repeated key keeps its last value.
    rvpdf_obj* to_dict() {
        // Half the count is the number of pairs, with a minimum of 2: 10 items ask for 5 entries,
        // 0 or 2 items for 2.
        rvpdf_obj* dict = rvpdf_new_dict(count_ / 2 > 1 ? count_ / 2 : 2);
        for (int i = 0; i + 1 < count_; i += 2)
            rvpdf_dict_put(dict, at(i), at(i + 1));
        return dict;
    }

private:
    // Small containers need no heap memory for their items. Item 31 is the last one inline, and
    // item 32 is more_[0].
    static const int kInline = 32;
    rvpdf_obj* at(int i) const { return i < kInline ? inline_[i] : more_[size_t(i - kInline)]; }
    rvpdf_obj* inline_[kInline];
    std::vector<rvpdf_obj*> more_;
    int count_ = 0;
};

rvpdf_error parse_array(Parser& p, rvpdf_obj** out, int depth);
rvpdf_error parse_dict(Parser& p, rvpdf_obj** out, int depth);

// In an inline image of a content stream the dictionary has no closing >> and ends at the keyword
// ID.
bool is_id_keyword(int tok, const char* buf) {
    return tok == TOK_KEYWORD && strcmp(buf, "ID") == 0;
}

// Objects of the simple tokens, or null for any other token.
rvpdf_obj* simple_object(Parser& p, int tok, const char* buf, int len) {
    switch (tok) {
    case TOK_NAME:
        return name_object(p, buf);
    case TOK_INT:
        return rvpdf_new_int(rvpdf_atoi(buf));
    case TOK_REAL:
        return rvpdf_new_real(rvpdf_atof(buf));
    case TOK_STRING:
        // The same test as in the lexer: a string of exactly size bytes is still in buf, and a
        // longer one is whole in long_string. The length is passed because a string may contain
        // NUL bytes.
        return rvpdf_new_string(len > p.size ? p.long_string.data() : buf, len);
    case TOK_TRUE:
        return rvpdf_new_bool(1);
    case TOK_FALSE:
        return rvpdf_new_bool(0);
    case TOK_NULL:
        return rvpdf_new_null();
    }
    return nullptr;
}

// Arrays and dictionaries, one level deeper.
rvpdf_error parse_container(Parser& p, int tok, rvpdf_obj** out, int depth) {
    // depth is the number of containers already open around this one. Checking before the
    // recursion bounds the use of the call stack by nested input.
    if (depth >= RVPDFS_MAX_NESTING)
        return rvpdf_throw(RVPDF_HERE, "nesting deeper than %d levels", RVPDFS_MAX_NESTING);
    return tok == TOK_OPEN_ARRAY ? parse_array(p, out, depth + 1) : parse_dict(p, out, depth + 1);
}

rvpdf_error parse_array(Parser& p, rvpdf_obj** out, int depth) {
    Items items;
    // Integers wait here until it is clear whether an R follows. In [1 2 3 0 R] the 3 pushes out 1
    // and the 0 pushes out 2, so 3 and 0 are held when R arrives, and the array gets 1, 2 and the
    // reference 3 0 R.
    int held[2];
    int nheld = 0;
    rvpdf_error code = 0;
    *out = nullptr;
    for (;;) {
        int tok;
        int len;
        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
        if (code)
            break;
        // Any other token shows that the held integers were plain numbers. They are added before
        // that token is handled, which keeps the order of the array and covers integers just
        // before the closing bracket.
        if (tok != TOK_INT && tok != TOK_R) {
            for (int i = 0; i < nheld; i++)
                items.add(rvpdf_new_int(held[i]));
            nheld = 0;
        }
        if (tok == TOK_INT) {
            // A third integer proves that the oldest one cannot belong to a reference; the newer
            // two still can.
            if (nheld == 2) {
                items.add(rvpdf_new_int(held[0]));
                held[0] = held[1];
                nheld = 1;
            }
            held[nheld++] = rvpdf_atoi(p.buf);
            continue;
        }
        if (tok == TOK_R) {
            // An R needs exactly two integers directly before it, so [5 R] fails.
            if (nheld != 2) {
                code = rvpdf_throw(RVPDF_HERE, "cannot parse indirect reference in array");
                break;
            }
            items.add(rvpdf_new_indirect(held[0], held[1], p.xref));
            nheld = 0;
            continue;
        }
        if (tok == TOK_CLOSE_ARRAY) {
            *out = items.to_array();
            return 0;
        }
        rvpdf_obj* obj = nullptr;
        if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
            code = parse_container(p, tok, &obj, depth);
            if (code)
                break;
        } else {
            obj = simple_object(p, tok, p.buf, len);
            if (!obj) {
                code = rvpdf_throw(RVPDF_HERE, "cannot parse token in array");
                break;
            }
        }
        items.add(obj);
    }
    // *out is still null here, and the destructor of items releases what was collected.
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse array");
}

// Expects the opening << to be consumed already. Each round of the loop starts with the token in
// key position already read.
rvpdf_error parse_dict(Parser& p, rvpdf_obj** out, int depth) {
    Items items;
    rvpdf_error code = 0;
    int tok;
    int len;
    *out = nullptr;
    code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
    while (!code) {
        // Key position; the token may have been read ahead after an integer value.
        if (tok == TOK_CLOSE_DICT || is_id_keyword(tok, p.buf)) {
            *out = items.to_dict();
            return 0;
        }
        if (tok != TOK_NAME) {
            code = rvpdf_throw(RVPDF_HERE, "invalid key in dict");
            break;
        }
        // Made before the value is read, since the value's token reuses the buffer.
        rvpdf_obj* key = name_object(p, p.buf);
        rvpdf_obj* val = nullptr;
        bool lookahead = false;
        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
        if (!code) {
            if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
                code = parse_container(p, tok, &val, depth);
            } else if (tok == TOK_INT) {
                // Saved at once, because the next token overwrites the digits in buf.
                int a = rvpdf_atoi(p.buf);
                code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
                if (!code) {
                    // The integer was the whole value. In /Length 12 /Type the name read here is
                    // the next key, so lookahead tells the end of the loop not to read another
                    // token.
                    if (tok == TOK_CLOSE_DICT || tok == TOK_NAME || is_id_keyword(tok, p.buf)) {
                        val = rvpdf_new_int(a);
                        lookahead = true;
                    } else if (tok == TOK_INT) {
                        int b = rvpdf_atoi(p.buf);
                        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
                        // Two integers in a row are valid only as the start of a reference: 12 0 R
                        // gives object 12, generation 0.
                        if (!code && tok == TOK_R)
                            val = rvpdf_new_indirect(a, b, p.xref);
                        else if (!code)
                            code = rvpdf_throw(RVPDF_HERE, "invalid indirect reference in dict");
                    } else {
                        code = rvpdf_throw(RVPDF_HERE, "invalid indirect reference in dict");
                    }
                }
            } else {
                val = simple_object(p, tok, p.buf, len);
                if (!val)
                    code = rvpdf_throw(RVPDF_HERE, "unknown token in dict");
            }
        }
        // Key and value enter items together, so that its entries stay in pairs. When there is no
        // value, the key's reference is dropped here, as nothing else owns it.
        if (val) {
            items.add(key);
            items.add(val);
        } else {
            rvpdf_drop_obj(key);
        }
        if (!code && !lookahead)
            code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len, &p.long_string);
    }
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse dict");
}

}  // namespace

rvpdf_error rvpdfs_parse_array(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                               int size) {
    // The caller has already consumed the opening bracket, so this container counts as level 1.
    Parser p{xref, f, buf, size};
    return parse_array(p, out, 1);
}

rvpdf_error rvpdfs_parse_dict(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                              int size) {
    Parser p{xref, f, buf, size};
    return parse_dict(p, out, 1);
}

// An object in an object stream has no "num gen obj" header and no endobj. An integer is taken as
// it stands, without looking ahead for a reference.
rvpdf_error rvpdfs_parse_stm_obj(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                                 int size) {
    Parser p{xref, f, buf, size};
    int tok;
    int len;
    *out = nullptr;
    rvpdf_error code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse token in object stream");
    if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
        // Depth 0, as parse_container adds the level itself; the outermost container is again
        // level 1.
        code = parse_container(p, tok, out, 0);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object stream");
        return 0;
    }
    *out = simple_object(p, tok, buf, len);
    if (!*out)
        return rvpdf_throw(RVPDF_HERE, "unknown token in object stream");
    return 0;
}

rvpdf_error rvpdfs_parse_ind_obj(rvpdf_obj** out, rvpdfs_xref* xref, rvpdf_stream* f, char* buf,
                                 int size, int* onum, int* ogen, int* ostm_ofs) {
    Parser p{xref, f, buf, size};
    int num = 0;
    int gen = 0;
    int stm_ofs = 0;
    int tok;
    int len;
    // Declared ahead of the first goto, since C++ does not allow a jump to fail past an
    // initialization. It stays null until an object exists, which the cleanup relies on.
    rvpdf_obj* obj = nullptr;
    *out = nullptr;

    rvpdf_error code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        goto fail;
    if (tok != TOK_INT) {
        code = rvpdf_throw(RVPDF_HERE, "expected object number (%d %d R)", num, gen);
        goto fail;
    }
    num = rvpdf_atoi(buf);
    code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        goto fail;
    if (tok != TOK_INT) {
        code = rvpdf_throw(RVPDF_HERE, "expected generation number (%d %d R)", num, gen);
        goto fail;
    }
    gen = rvpdf_atoi(buf);
    code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        goto fail;
    if (tok != TOK_OBJ) {
        code = rvpdf_throw(RVPDF_HERE, "expected 'obj' keyword (%d %d R)", num, gen);
        goto fail;
    }

    code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        goto fail;
    if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
        code = parse_container(p, tok, &obj, 0);
        if (code)
            goto fail;
    } else if (tok == TOK_ENDOBJ) {
        // "7 0 obj endobj" has no content and gives a null object. The end keyword is already
        // consumed, so the check after next_token is skipped.
        obj = rvpdf_new_null();
        goto done;
    } else if (tok == TOK_INT) {
        int a = rvpdf_atoi(buf);
        code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
        if (code)
            goto fail;
        // The integer was the whole object, and the token just read is the one have_token expects.
        // Going to next_token would lose it.
        if (tok == TOK_STREAM || tok == TOK_ENDOBJ) {
            obj = rvpdf_new_int(a);
            goto have_token;
        }
        if (tok == TOK_INT) {
            int b = rvpdf_atoi(buf);
            code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
            if (code)
                goto fail;
            if (tok == TOK_R) {
                // Here R belongs to the object, so the keyword after it has still to be read.
                obj = rvpdf_new_indirect(a, b, xref);
                goto next_token;
            }
        }
        code = rvpdf_throw(RVPDF_HERE, "expected 'R' keyword (%d %d R)", num, gen);
        goto fail;
    } else {
        obj = simple_object(p, tok, buf, len);
        if (!obj) {
            code = rvpdf_throw(RVPDF_HERE, "syntax error in object (%d %d R)", num, gen);
            goto fail;
        }
    }

next_token:
    code = rvpdfs_lex(&tok, f, buf, size, &len, &p.long_string);
    if (code)
        goto fail;

have_token:
    // The data begins after the line end that follows the keyword. For "stream" CR LF both bytes
    // are skipped; after a lone CR the data is taken to start at once, with a warning.
    if (tok == TOK_STREAM) {
        int c = rvpdf_read_byte(f);
        while (c == ' ')
            c = rvpdf_read_byte(f);
        if (c == '\r') {
            if (rvpdf_peek_byte(f) == '\n')
                rvpdf_read_byte(f);
            else
                rvpdf_warn("line feed missing after stream begin marker (%d %d R)", num, gen);
        }
        stm_ofs = rvpdf_tell(f);
    } else if (tok != TOK_ENDOBJ) {
        // A missing endobj is tolerated: the object is complete by now and is still returned.
        rvpdf_warn("expected 'endobj' or 'stream' keyword (%d %d R)", num, gen);
    }

done:
    // The optional results are written on success alone. *ostm_ofs is 0 when the object has no
    // stream.
    if (onum)
        *onum = num;
    if (ogen)
        *ogen = gen;
    if (ostm_ofs)
        *ostm_ofs = stm_ofs;
    *out = obj;
    return 0;

fail:
    // Reached with an object when reading the token after it failed.
    if (obj)
        rvpdf_drop_obj(obj);
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse indirect object (%d %d R)", num, gen);
}
