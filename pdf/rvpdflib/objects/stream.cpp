// Stream objects: the raw data behind /Length and the decoders named by /Filter.
#include "stream.h"

#include <algorithm>
#include <cstring>

#include "objects/crypt.h"
#include "primitive_types/filters.h"

namespace {

// abbrev is the short form meant for inline images; it is accepted in ordinary streams as well.
bool is_named(const char* s, const char* full, const char* abbrev = nullptr) {
    return strcmp(s, full) == 0 || (abbrev && strcmp(s, abbrev) == 0);
}

// Prediction is undone on decompressed bytes, so this sits on top of the Flate or LZW decoder. A
// /Predictor of 1 means none was used.
rvpdf_stream* with_predictor(rvpdf_stream* chain, rvpdf_obj* params) {
    if (rvpdf_to_int(rvpdf_dict_gets(params, "Predictor")) >= 2)
        return rvpdf_open_predict(chain, params);
    return chain;
}

bool is_named_obj(rvpdf_obj* obj, const char* name) {
    return rvpdf_is_name(obj) && !strcmp(rvpdf_to_name(obj), name);
}

// The Crypt filter: the crypt filter its /Name selects, over the chain.
rvpdf_error build_crypt(rvpdf_stream** chain, rvpdfs_xref* xref, rvpdf_obj* params, int num,
                        int gen) {
    // Inline images arrive here with a null xref; their data passes through unchanged.
    if (!xref || !xref->crypt) {
        rvpdf_warn("crypt filter in unencrypted document");
        return 0;
    }
    rvpdf_obj* name = rvpdf_dict_gets(params, "Name");
    // Without a /Name the format's default, Identity, applies, which leaves the data as it is.
    if (!rvpdf_is_name(name))
        return 0;
    return rvpdfs_open_crypt_with_filter(chain, *chain, xref->crypt, rvpdf_to_name(name), num, gen);
}

void unknown_filter(const char* s) {
    if (is_named(s, "DCTDecode", "DCT"))
        rvpades_log(3, "rvpadeslib", "build_filter", __LINE__, "TODO - DCTDecode");
    else if (is_named(s, "JBIG2Decode"))
        rvpades_log(3, "rvpadeslib", "build_filter", __LINE__, "TODO - JBIG2Decode");
    rvpdf_warn("unknown filter name (%s)", s);
}

// One decoder over the chain; a failure has dropped the chain.
rvpdf_error build_filter(rvpdf_stream** chain, rvpdfs_xref* xref, rvpdf_obj* filter,
                         rvpdf_obj* params, int num, int gen) {
    // Each decoder takes over the chain and becomes its new end, so *chain is what the next
    // decoder or the caller reads from. JPXDecode adds none, and its image data goes out still
    // encoded.
    const char* s = rvpdf_to_name(filter);
    if (is_named(s, "ASCIIHexDecode", "AHx"))
        *chain = rvpdf_open_ahxd(*chain);
    else if (is_named(s, "ASCII85Decode", "A85"))
        *chain = rvpdf_open_a85d(*chain);
    else if (is_named(s, "CCITTFaxDecode", "CCF"))
        *chain = rvpdf_open_faxd(*chain, params);
    else if (is_named(s, "RunLengthDecode", "RL"))
        *chain = rvpdf_open_rld(*chain);
    else if (is_named(s, "FlateDecode", "Fl"))
        *chain = with_predictor(rvpdf_open_flated(*chain), params);
    else if (is_named(s, "LZWDecode", "LZW"))
        *chain = with_predictor(rvpdf_open_lzwd(*chain, params), params);
    else if (is_named(s, "Crypt"))
        return build_crypt(chain, xref, params, num, gen);
    else if (!is_named(s, "JPXDecode"))
        unknown_filter(s);
    return 0;
}

// Filters are listed in decoding order, each with the parameters at the same index. For
// [/ASCII85Decode /FlateDecode] the ASCII85 decoder reads the raw data and Flate reads from that
// decoder. /F and /DP are the inline-image spellings.
rvpdf_error build_decoders(rvpdf_stream** chain, rvpdfs_xref* xref, rvpdf_obj* dict, int num,
                           int gen) {
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    rvpdf_obj* params = rvpdf_dict_getsa(dict, "DecodeParms", "DP");
    if (rvpdf_is_name(filters))
        return build_filter(chain, xref, filters, params, num, gen);
    int n = rvpdf_array_len(filters);
    for (int i = 0; i < n; i++) {
        rvpdf_error code = build_filter(chain, xref, rvpdf_array_get(filters, i),
                                        rvpdf_array_get(params, i), num, gen);
        if (code)
            return code;
    }
    return 0;
}

bool names_crypt(rvpdf_obj* dict) {
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    if (is_named_obj(filters, "Crypt"))
        return true;
    for (int i = 0; i < rvpdf_array_len(filters); i++)
        if (is_named_obj(rvpdf_array_get(filters, i), "Crypt"))
            return true;
    return false;
}

// Streams an encrypted document stores clear: cross-reference streams, and the metadata when
// the encryption dictionary says so.
bool stored_clear(const rvpdfs_crypt* crypt, rvpdf_obj* dict) {
    // A cross-reference stream has to be readable before any key is set up, since its own
    // dictionary can be the one that names /Encrypt.
    rvpdf_obj* type = rvpdf_dict_gets(dict, "Type");
    return is_named_obj(type, "XRef") ||
           (!crypt->encrypt_metadata && is_named_obj(type, "Metadata"));
}

// The data behind /Length, decrypted with the document's stream filter unless a Crypt filter
// names its own.
rvpdf_error open_raw_filter(rvpdf_stream** out, rvpdfs_xref* xref, rvpdf_obj* dict, int num,
                            int gen) {
    // Resolving an indirect /Length may load another object and move the file, which is why
    // callers seek to the data only after this returns. The chain holds its own reference to the
    // file, so dropping the chain leaves the document's file open.
    int len = rvpdf_to_int(rvpdf_dict_gets(dict, "Length"));
    *out = rvpdf_open_null(rvpdf_keep_stream(xref->file), len);
    // When a Crypt filter is named, build_decoders does the decryption; doing it here too would
    // garble the data.
    if (!xref->crypt || names_crypt(dict) || stored_clear(xref->crypt, dict))
        return 0;
    return rvpdfs_open_crypt(out, *out, xref->crypt, num, gen);
}

// Every decoder reads its parameters when it opens, so the file may be positioned afterwards.
rvpdf_error open_filter(rvpdf_stream** out, rvpdfs_xref* xref, rvpdf_obj* dict, int num, int gen) {
    rvpdf_error code = open_raw_filter(out, xref, dict, num, gen);
    if (!code)
        code = build_decoders(out, xref, dict, num, gen);
    return code;
}

// Caches the object before looking at stm_ofs. Callers rely on that when they use the entry's obj
// directly as the stream dictionary.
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

// Ceiling for length guesses, which multiply along a /Filter array: twenty FlateDecode entries
// turn 1,000 bytes into about 3.5 trillion.
const int64_t kMaxGuess = int64_t(1) << 62;

// Largest image a fax stream's declared rows let it decode to, absolutely and per byte of data
// (a blank row of 4,960 pixels takes one bit); more is a compression bomb.
const int64_t kMaxFaxImage = int64_t(256) << 20;
// Such a blank row is 620 bytes, so one data byte holding eight of them decodes to 4,960 bytes,
// which this bound still admits.
const int64_t kMaxFaxRatio = 8192;

// Fax data of a near-blank page compresses far beyond the usual ratios: its rows, when the
// dictionary gives them, say how much comes out. The guess is scaled so that the reader's limit
// (200 times the guess) comes to the declared image, within the bounds above.
int64_t guess_fax_length(int64_t len, rvpdf_obj* dict, rvpdf_obj* params) {
    int columns = rvpdf_is_int(rvpdf_dict_gets(params, "Columns"))
                      ? rvpdf_to_int(rvpdf_dict_gets(params, "Columns"))
                      : 1728;
    rvpdf_obj* rows = rvpdf_dict_gets(params, "Rows");
    // /Rows of 0 means the height is not stated there, so the image's own /Height is tried.
    if (!rvpdf_is_int(rows) || rvpdf_to_int(rows) <= 0)
        rows = rvpdf_dict_gets(dict, "Height");
    if (columns < 1 || !rvpdf_is_int(rows) || rvpdf_to_int(rows) <= 0)
        return len;
    // Rows are padded to whole bytes. 1728 columns and 2200 rows make 216 * 2200 = 475,200 bytes;
    // with 1,000 bytes of data that is within both bounds and the guess becomes 2,376. With only
    // 10 bytes of data the ratio caps the image at 81,920 and the guess at 410.
    int64_t decoded = ((int64_t(columns) - 1) / 8 + 1) * rvpdf_to_int(rows);
    decoded = std::min({decoded, kMaxFaxImage, std::max<int64_t>(len, 0) * kMaxFaxRatio});
    int64_t scaled = (decoded + 199) / 200;
    return scaled > len ? scaled : len;
}

int64_t guess_one(int64_t len, rvpdf_obj* dict, rvpdf_obj* filter, rvpdf_obj* params) {
    const char* name = rvpdf_to_name(filter);
    if (is_named(name, "CCITTFaxDecode", "CCF"))
        return guess_fax_length(len, dict, params);
    return rvpdfs_guess_length(len, name);
}

}  // namespace

// Asking may load the object and so move the file. A number outside the table or an object that
// fails to load counts as not a stream.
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
    code = open_raw_filter(out, xref, x->obj, num, gen);
    if (code)
        return code;
    // The seek comes last, here and in the two openers below, because building the chain can move
    // the file. The chain reads from that shared position, so nothing else may move the file until
    // the caller has finished reading.
    rvpdf_seek(xref->file, x->stm_ofs, 0);
    return 0;
}

rvpdf_error rvpdfs_open_stream(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_error code = check_stream_object(xref, num, gen);
    if (code)
        return code;
    code = open_filter(out, xref, xref->table[num].obj, num, gen);
    if (code)
        return code;
    rvpdf_seek(xref->file, xref->table[num].stm_ofs, 0);
    return 0;
}

// Works without a table entry: dictionary and data offset come from the caller, and num and gen
// serve only decryption.
rvpdf_error rvpdfs_open_stream_at(rvpdf_stream** out, rvpdfs_xref* xref, int num, int gen,
                                  rvpdf_obj* dict, int stm_ofs) {
    *out = nullptr;
    if (stm_ofs == 0)
        return rvpdf_throw(RVPDF_HERE, "object is not a stream");
    rvpdf_error code = open_filter(out, xref, dict, num, gen);
    if (code)
        return code;
    rvpdf_seek(xref->file, stm_ofs, 0);
    return 0;
}

rvpdf_error rvpdfs_load_raw_stream(rvpdf_buffer** out, rvpdfs_xref* xref, int num, int gen) {
    *out = nullptr;
    rvpdf_obj* dict;
    rvpdf_error code = rvpdfs_load_object(&dict, xref, num, gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load stream dictionary (%d %d R)", num, gen);
    // Read before the stream is opened, because resolving an indirect /Length afterwards could
    // move the file away from the stream's data.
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

// Estimates the decoded size with a fixed ratio per filter: 1,000 bytes give 500 for hex, 800 for
// ASCII85, 3,000 for Flate and 2,000 for LZW. Only full names are matched; abbreviations and other
// filters leave the length unchanged. A negative length counts as 0.
int64_t rvpdfs_guess_length(int64_t len, const char* filter) {
    if (len < 0)
        len = 0;
    if (len > kMaxGuess)
        len = kMaxGuess;
    if (!strcmp(filter, "ASCIIHexDecode"))
        return len / 2;
    if (!strcmp(filter, "ASCII85Decode"))
        return len * 4 / 5;
    // The test comes before the product because three times the ceiling of 2^62 would not fit in
    // 64 bits.
    if (!strcmp(filter, "FlateDecode") || !strcmp(filter, "RunLengthDecode"))
        return len > kMaxGuess / 3 ? kMaxGuess : len * 3;
    if (!strcmp(filter, "LZWDecode"))
        return len > kMaxGuess / 2 ? kMaxGuess : len * 2;
    return len;
}

// Carries the guess through the filters in decoding order: /Length 1000 with [/ASCII85Decode
// /FlateDecode] gives 800, then 2,400.
int64_t rvpdfs_expected_length(rvpdf_obj* dict) {
    int64_t len = rvpdf_to_int(rvpdf_dict_gets(dict, "Length"));
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    rvpdf_obj* params = rvpdf_dict_getsa(dict, "DecodeParms", "DP");
    if (rvpdf_is_name(filters))
        return guess_one(len, dict, filters, params);
    for (int i = 0; i < rvpdf_array_len(filters); i++)
        len = guess_one(len, dict, rvpdf_array_get(filters, i), rvpdf_array_get(params, i));
    return len;
}

// Fetches the dictionary while the stream is already open, which works only because opening has
// cached the object. The guess made from it also sets how much decoded data the reader accepts, so
// a guess far too low would cut off a valid stream.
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

// The caller keeps its reference to chain, and the result holds one of its own. length limits
// unfiltered data only; with a filter it is not used, and the decoder's own end of data decides.
rvpdf_stream* rvpdfs_open_inline_stream(rvpdf_stream* chain, rvpdfs_xref*, rvpdf_obj* dict,
                                        int length) {
    rvpdf_obj* filters = rvpdf_dict_getsa(dict, "Filter", "F");
    if (!rvpdf_is_name(filters) && rvpdf_array_len(filters) <= 0)
        return rvpdf_open_null(rvpdf_keep_stream(chain), length);
    rvpdf_stream* stm = rvpdf_keep_stream(chain);
    // Without a document no Crypt filter applies, so nothing can fail.
    build_decoders(&stm, nullptr, dict, 0, 0);
    return stm;
}
