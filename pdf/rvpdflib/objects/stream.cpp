// Stream objects: the raw data behind /Length and the decoders named by /Filter.
#include "stream.h"

#include <cstring>

#include "primitive_types/filters.h"

namespace {

bool is_named(const char* s, const char* full, const char* abbrev = nullptr) {
    return strcmp(s, full) == 0 || (abbrev && strcmp(s, abbrev) == 0);
}

rvpdf_stream* with_predictor(rvpdf_stream* chain, rvpdf_obj* params) {
    if (rvpdf_to_int(rvpdf_dict_gets(params, "Predictor")) >= 2)
        return rvpdf_open_predict(chain, params);
    return chain;
}

rvpdf_stream* build_filter(rvpdf_stream* chain, rvpdf_obj* filter, rvpdf_obj* params) {
    const char* s = rvpdf_to_name(filter);
    if (is_named(s, "ASCIIHexDecode", "AHx"))
        return rvpdf_open_ahxd(chain);
    if (is_named(s, "ASCII85Decode", "A85"))
        return rvpdf_open_a85d(chain);
    if (is_named(s, "RunLengthDecode", "RL"))
        return rvpdf_open_rld(chain);
    if (is_named(s, "FlateDecode", "Fl"))
        return with_predictor(rvpdf_open_flated(chain), params);
    if (is_named(s, "LZWDecode", "LZW"))
        return with_predictor(rvpdf_open_lzwd(chain, params), params);
    if (is_named(s, "JPXDecode"))
        return chain;
    if (is_named(s, "DCTDecode", "DCT"))
        rvpades_log(3, "rvpadeslib", "build_filter", __LINE__, "TODO - DCTDecode");
    else if (is_named(s, "JBIG2Decode"))
        rvpades_log(3, "rvpadeslib", "build_filter", __LINE__, "TODO - JBIG2Decode");
    else if (is_named(s, "Crypt")) {
        // Documents with a security handler do not open in this build.
        rvpdf_warn("crypt filter in unencrypted document");
        return chain;
    }
    rvpdf_warn("unknown filter name (%s)", s);
    return chain;
}

rvpdf_stream* build_filter_chain(rvpdf_stream* chain, rvpdf_obj* filters, rvpdf_obj* params) {
    int n = rvpdf_array_len(filters);
    for (int i = 0; i < n; i++)
        chain = build_filter(chain, rvpdf_array_get(filters, i), rvpdf_array_get(params, i));
    return chain;
}

rvpdf_stream* build_decoders(rvpdf_stream* chain, rvpdf_obj* dict) {
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    rvpdf_obj* params = rvpdf_dict_getsa(dict, "DecodeParms", "DP");
    if (rvpdf_is_name(filters))
        return build_filter(chain, filters, params);
    if (rvpdf_array_len(filters) > 0)
        return build_filter_chain(chain, filters, params);
    return chain;
}

rvpdf_stream* open_raw_filter(rvpdf_stream* file, rvpdf_obj* dict) {
    int len = rvpdf_to_int(rvpdf_dict_gets(dict, "Length"));
    return rvpdf_open_null(rvpdf_keep_stream(file), len);
}

// Every decoder reads its parameters when it opens, so the file may be positioned afterwards.
rvpdf_stream* open_filter(rvpdf_stream* file, rvpdf_obj* dict) {
    return build_decoders(open_raw_filter(file, dict), dict);
}

rvpdf_error check_stream_object(rvpdfs_xref* xref, int num, int gen) {
    if (num < 0 || num >= xref->len)
        return rvpdf_throw(RVPDF_HERE, "object id out of range (%d %d R)", num, gen);
    rvpdf_error code = rvpdfs_cache_object(xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load stream object (%d %d R)", num, gen);
    if (xref->table[num].stm_ofs == 0)
        return rvpdf_throw(RVPDF_HERE, "object is not a stream");
    return 0;
}

const int64_t kMaxGuess = int64_t(1) << 62;

}  // namespace

int rvpdfs_is_stream(rvpdfs_xref* xref, int num, int gen) {
    if (num < 0 || num >= xref->len)
        return 0;
    rvpdf_error code = rvpdfs_cache_object(xref, num, gen);
    if (code) {
        rvpdf_catch(RVPDF_HERE, code, "cannot load object, ignoring error");
        return 0;
    }
    return xref->table[num].stm_ofs > 0;
}

rvpdf_error rvpdfs_open_raw_stream(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_error code = check_stream_object(xref, num, gen);
    if (code)
        return code;
    rvpdfs_xref_entry* x = &xref->table[num];
    *out = open_raw_filter(xref->file, x->obj);
    rvpdf_seek(xref->file, x->stm_ofs, 0);
    return 0;
}

rvpdf_error rvpdfs_open_stream(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_error code = check_stream_object(xref, num, gen);
    if (code)
        return code;
    rvpdf_stream* stm = open_filter(xref->file, xref->table[num].obj);
    rvpdf_seek(xref->file, xref->table[num].stm_ofs, 0);
    *out = stm;
    return 0;
}

rvpdf_error rvpdfs_open_stream_at(rvpdf_stream** out, rvpdfs_xref* xref, int, int, rvpdf_obj* dict,
                                  int stm_ofs) {
    *out = nullptr;
    if (stm_ofs == 0)
        return rvpdf_throw(RVPDF_HERE, "object is not a stream");
    rvpdf_stream* stm = open_filter(xref->file, dict);
    rvpdf_seek(xref->file, stm_ofs, 0);
    *out = stm;
    return 0;
}

rvpdf_error rvpdfs_load_raw_stream(rvpdf_buffer** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_obj* dict;
    rvpdf_error code = rvpdfs_load_object(&dict, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load stream dictionary (%d %d R)", num, gen);
    int len = rvpdf_to_int(rvpdf_dict_gets(dict, "Length"));
    rvpdf_drop_obj(dict);

    rvpdf_stream* stm;
    code = rvpdfs_open_raw_stream(&stm, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot open raw stream (%d %d R)", num, gen);
    code = rvpdf_read_all(out, stm, len);
    rvpdf_drop_stream(stm);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot read raw stream (%d %d R)", num, gen);
    return 0;
}

int64_t rvpdfs_guess_length(int64_t len, const char* filter) {
    if (len < 0)
        len = 0;
    if (len > kMaxGuess)
        len = kMaxGuess;
    if (!strcmp(filter, "ASCIIHexDecode"))
        return len / 2;
    if (!strcmp(filter, "ASCII85Decode"))
        return len * 4 / 5;
    if (!strcmp(filter, "FlateDecode") || !strcmp(filter, "RunLengthDecode"))
        return len > kMaxGuess / 3 ? kMaxGuess : len * 3;
    if (!strcmp(filter, "LZWDecode"))
        return len > kMaxGuess / 2 ? kMaxGuess : len * 2;
    return len;
}

int64_t rvpdfs_expected_length(rvpdf_obj* dict) {
    int64_t len = rvpdf_to_int(rvpdf_dict_gets(dict, "Length"));
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    if (rvpdf_is_name(filters)) {
        len = rvpdfs_guess_length(len, rvpdf_to_name(filters));
    } else {
        for (int i = 0; i < rvpdf_array_len(filters); i++)
            len = rvpdfs_guess_length(len, rvpdf_to_name(rvpdf_array_get(filters, i)));
    }
    return len;
}

rvpdf_error rvpdfs_load_stream(rvpdf_buffer** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_stream* stm;
    rvpdf_error code = rvpdfs_open_stream(&stm, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot open stream (%d %d R)", num, gen);
    rvpdf_obj* dict;
    code = rvpdfs_load_object(&dict, xref, num, gen);
    if (code) {
        rvpdf_drop_stream(stm);
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load stream dictionary (%d %d R)", num, gen);
    }
    // Everything resolved here was resolved when the filters were built: no seek happens.
    int64_t len = rvpdfs_expected_length(dict);
    rvpdf_drop_obj(dict);

    code = rvpdf_read_all(out, stm, len);
    rvpdf_drop_stream(stm);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot read raw stream (%d %d R)", num, gen);
    return 0;
}

rvpdf_stream* rvpdfs_open_inline_stream(rvpdf_stream* chain, rvpdfs_xref*, rvpdf_obj* dict,
                                        int length) {
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    if (rvpdf_is_name(filters) || rvpdf_array_len(filters) > 0)
        return build_decoders(rvpdf_keep_stream(chain), dict);
    return rvpdf_open_null(rvpdf_keep_stream(chain), length);
}
