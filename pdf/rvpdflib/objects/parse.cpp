// Parser of PDF objects over the lexer.
#include "parse.h"

#include <cstring>

#include "lex.h"

namespace {

struct Parser {
    rvpdfs_xref *xref;
    rvpdf_stream *f;
    char *buf;
    int size;
};

rvpdf_error parse_array(Parser &p, rvpdf_obj **out, int depth);
rvpdf_error parse_dict(Parser &p, rvpdf_obj **out, int depth);

bool is_id_keyword(int tok, const char *buf)
{
    return tok == TOK_KEYWORD && strcmp(buf, "ID") == 0;
}

// Objects of the simple tokens, or null for any other token.
rvpdf_obj *simple_object(int tok, const char *buf, int len)
{
    switch (tok) {
    case TOK_NAME: return rvpdf_new_name(buf);
    case TOK_INT: return rvpdf_new_int(rvpdf_atoi(buf));
    case TOK_REAL: return rvpdf_new_real(rvpdf_atof(buf));
    case TOK_STRING: return rvpdf_new_string(buf, len);
    case TOK_TRUE: return rvpdf_new_bool(1);
    case TOK_FALSE: return rvpdf_new_bool(0);
    case TOK_NULL: return rvpdf_new_null();
    }
    return nullptr;
}

// Arrays and dictionaries, one level deeper.
rvpdf_error parse_container(Parser &p, int tok, rvpdf_obj **out, int depth)
{
    if (depth >= RVPDFS_MAX_NESTING)
        return rvpdf_throw(RVPDF_HERE, "nesting deeper than %d levels", RVPDFS_MAX_NESTING);
    return tok == TOK_OPEN_ARRAY ? parse_array(p, out, depth + 1) : parse_dict(p, out, depth + 1);
}

rvpdf_error parse_array(Parser &p, rvpdf_obj **out, int depth)
{
    rvpdf_obj *ary = rvpdf_new_array(4);
    int held[2];
    int nheld = 0;
    rvpdf_error code = 0;
    *out = nullptr;
    for (;;) {
        int tok;
        int len;
        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
        if (code)
            break;
        if (tok != TOK_INT && tok != TOK_R) {
            for (int i = 0; i < nheld; i++) {
                rvpdf_obj *obj = rvpdf_new_int(held[i]);
                rvpdf_array_push(ary, obj);
                rvpdf_drop_obj(obj);
            }
            nheld = 0;
        }
        if (tok == TOK_INT) {
            if (nheld == 2) {
                rvpdf_obj *obj = rvpdf_new_int(held[0]);
                rvpdf_array_push(ary, obj);
                rvpdf_drop_obj(obj);
                held[0] = held[1];
                nheld = 1;
            }
            held[nheld++] = rvpdf_atoi(p.buf);
            continue;
        }
        if (tok == TOK_R) {
            if (nheld != 2) {
                code = rvpdf_throw(RVPDF_HERE, "cannot parse indirect reference in array");
                break;
            }
            rvpdf_obj *obj = rvpdf_new_indirect(held[0], held[1], p.xref);
            rvpdf_array_push(ary, obj);
            rvpdf_drop_obj(obj);
            nheld = 0;
            continue;
        }
        if (tok == TOK_CLOSE_ARRAY) {
            *out = ary;
            return 0;
        }
        rvpdf_obj *obj = nullptr;
        if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
            code = parse_container(p, tok, &obj, depth);
            if (code)
                break;
        } else {
            obj = simple_object(tok, p.buf, len);
            if (!obj) {
                code = rvpdf_throw(RVPDF_HERE, "cannot parse token in array");
                break;
            }
        }
        rvpdf_array_push(ary, obj);
        rvpdf_drop_obj(obj);
    }
    rvpdf_drop_obj(ary);
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse array");
}

rvpdf_error parse_dict(Parser &p, rvpdf_obj **out, int depth)
{
    rvpdf_obj *dict = rvpdf_new_dict(8);
    rvpdf_error code = 0;
    int tok;
    int len;
    *out = nullptr;
    code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
    while (!code) {
        // Key position; the token may have been read ahead after an integer value.
        if (tok == TOK_CLOSE_DICT || is_id_keyword(tok, p.buf)) {
            *out = dict;
            return 0;
        }
        if (tok != TOK_NAME) {
            code = rvpdf_throw(RVPDF_HERE, "invalid key in dict");
            break;
        }
        rvpdf_obj *key = rvpdf_new_name(p.buf);
        rvpdf_obj *val = nullptr;
        bool lookahead = false;
        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
        if (!code) {
            if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
                code = parse_container(p, tok, &val, depth);
            } else if (tok == TOK_INT) {
                int a = rvpdf_atoi(p.buf);
                code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
                if (!code) {
                    if (tok == TOK_CLOSE_DICT || tok == TOK_NAME || is_id_keyword(tok, p.buf)) {
                        val = rvpdf_new_int(a);
                        lookahead = true;
                    } else if (tok == TOK_INT) {
                        int b = rvpdf_atoi(p.buf);
                        code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
                        if (!code && tok == TOK_R)
                            val = rvpdf_new_indirect(a, b, p.xref);
                        else if (!code)
                            code = rvpdf_throw(RVPDF_HERE, "invalid indirect reference in dict");
                    } else {
                        code = rvpdf_throw(RVPDF_HERE, "invalid indirect reference in dict");
                    }
                }
            } else {
                val = simple_object(tok, p.buf, len);
                if (!val)
                    code = rvpdf_throw(RVPDF_HERE, "unknown token in dict");
            }
        }
        if (val) {
            rvpdf_dict_put(dict, key, val);
            rvpdf_drop_obj(val);
        }
        rvpdf_drop_obj(key);
        if (!code && !lookahead)
            code = rvpdfs_lex(&tok, p.f, p.buf, p.size, &len);
    }
    rvpdf_drop_obj(dict);
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse dict");
}

}  // namespace

rvpdf_error rvpdfs_parse_array(rvpdf_obj **out, rvpdfs_xref *xref, rvpdf_stream *f, char *buf, int size)
{
    Parser p{xref, f, buf, size};
    return parse_array(p, out, 1);
}

rvpdf_error rvpdfs_parse_dict(rvpdf_obj **out, rvpdfs_xref *xref, rvpdf_stream *f, char *buf, int size)
{
    Parser p{xref, f, buf, size};
    return parse_dict(p, out, 1);
}

rvpdf_error rvpdfs_parse_stm_obj(rvpdf_obj **out, rvpdfs_xref *xref, rvpdf_stream *f, char *buf, int size)
{
    Parser p{xref, f, buf, size};
    int tok;
    int len;
    *out = nullptr;
    rvpdf_error code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse token in object stream");
    if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
        code = parse_container(p, tok, out, 0);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse object stream");
        return 0;
    }
    *out = simple_object(tok, buf, len);
    if (!*out)
        return rvpdf_throw(RVPDF_HERE, "unknown token in object stream");
    return 0;
}

rvpdf_error rvpdfs_parse_ind_obj(rvpdf_obj **out, rvpdfs_xref *xref, rvpdf_stream *f, char *buf, int size,
                                 int *onum, int *ogen, int *ostm_ofs)
{
    Parser p{xref, f, buf, size};
    int num = 0;
    int gen = 0;
    int stm_ofs = 0;
    int tok;
    int len;
    rvpdf_obj *obj = nullptr;
    *out = nullptr;

    rvpdf_error code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        goto fail;
    if (tok != TOK_INT) {
        code = rvpdf_throw(RVPDF_HERE, "expected object number (%d %d R)", num, gen);
        goto fail;
    }
    num = rvpdf_atoi(buf);
    code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        goto fail;
    if (tok != TOK_INT) {
        code = rvpdf_throw(RVPDF_HERE, "expected generation number (%d %d R)", num, gen);
        goto fail;
    }
    gen = rvpdf_atoi(buf);
    code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        goto fail;
    if (tok != TOK_OBJ) {
        code = rvpdf_throw(RVPDF_HERE, "expected 'obj' keyword (%d %d R)", num, gen);
        goto fail;
    }

    code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        goto fail;
    if (tok == TOK_OPEN_ARRAY || tok == TOK_OPEN_DICT) {
        code = parse_container(p, tok, &obj, 0);
        if (code)
            goto fail;
    } else if (tok == TOK_ENDOBJ) {
        obj = rvpdf_new_null();
        goto done;
    } else if (tok == TOK_INT) {
        int a = rvpdf_atoi(buf);
        code = rvpdfs_lex(&tok, f, buf, size, &len);
        if (code)
            goto fail;
        if (tok == TOK_STREAM || tok == TOK_ENDOBJ) {
            obj = rvpdf_new_int(a);
            goto have_token;
        }
        if (tok == TOK_INT) {
            int b = rvpdf_atoi(buf);
            code = rvpdfs_lex(&tok, f, buf, size, &len);
            if (code)
                goto fail;
            if (tok == TOK_R) {
                obj = rvpdf_new_indirect(a, b, xref);
                goto next_token;
            }
        }
        code = rvpdf_throw(RVPDF_HERE, "expected 'R' keyword (%d %d R)", num, gen);
        goto fail;
    } else {
        obj = simple_object(tok, buf, len);
        if (!obj) {
            code = rvpdf_throw(RVPDF_HERE, "syntax error in object (%d %d R)", num, gen);
            goto fail;
        }
    }

next_token:
    code = rvpdfs_lex(&tok, f, buf, size, &len);
    if (code)
        goto fail;

have_token:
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
        rvpdf_warn("expected 'endobj' or 'stream' keyword (%d %d R)", num, gen);
    }

done:
    if (onum)
        *onum = num;
    if (ogen)
        *ogen = gen;
    if (ostm_ofs)
        *ostm_ofs = stm_ofs;
    *out = obj;
    return 0;

fail:
    if (obj)
        rvpdf_drop_obj(obj);
    return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse indirect object (%d %d R)", num, gen);
}
