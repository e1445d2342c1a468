// The Standard security handler: the encryption dictionary, the password algorithms of
// ISO 32000-1 7.6.3 (and the SHA-256 ones of the AES-256 extension), and the decryption of
// strings and streams with the object keys.
#include "crypt.h"

#include <strings.h>

#include <cstring>

#include "primitive_types/filters.h"
#include "primitive_types/primt_crypto.h"

namespace {

// Serves three purposes: it fills up short passwords, is the plain text behind /U in revision 2,
// and is hashed with the file identifier for /U in revisions 3 and 4. An empty password is padded
// to exactly these bytes.
const unsigned char kPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Bytes that hold key material, wiped when they go.
template <size_t N>
struct Secret {
    // Starts as zeros, so a key shorter than N bytes is followed by zeros. Copying is disabled
    // below because a copy would be one more place to wipe.
    unsigned char b[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // explicit_bzero is used because a plain memset just before the memory goes out of use may be
    // optimised away.
    ~Secret() { explicit_bzero(b, N); }
};

// One object makes one digest: construct, add the parts in order, call end once. The rounds below
// therefore make a new object each time. The context is wiped because it has taken in passwords
// and keys.
struct Md5 {
    rvpdf_md5_ctx ctx;
    Md5() { rvpdf_md5_init(&ctx); }
    ~Md5() { explicit_bzero(&ctx, sizeof ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void add(const unsigned char* p, unsigned n) { rvpdf_md5_update(&ctx, p, n); }
    void end(unsigned char out[16]) { rvpdf_md5_final(&ctx, out); }
};

struct Sha256 {
    rvpdf_sha256_ctx ctx;
    Sha256() { rvpdf_sha256_init(&ctx); }
    ~Sha256() { explicit_bzero(&ctx, sizeof ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const unsigned char* p, unsigned n) { rvpdf_sha256_update(&ctx, p, n); }
    void end(unsigned char out[32]) { rvpdf_sha256_final(&ctx, out); }
};

// Works in place. RC4 XORs the data with a key stream, so the same call encrypts and decrypts.
void rc4(const unsigned char* key, unsigned keylen, unsigned char* data, unsigned len) {
    rvpdf_arc4_ctx ctx;
    rvpdf_arc4_init(&ctx, key, keylen);
    rvpdf_arc4_encrypt(&ctx, data, data, len);
    explicit_bzero(&ctx, sizeof ctx);
}

// The password cut or padded to 32 bytes with the standard padding.
void pad_password(unsigned char out[32], const unsigned char* pw, int len) {
    // Only the first 32 bytes of a longer password count. "abc" gives its 3 bytes and the first 29
    // of the padding.
    int n = len < 32 ? len : 32;
    memcpy(out, pw, size_t(n));
    memcpy(out + n, kPadding, size_t(32 - n));
}

// Key lengths a handler accepts: 40 to 128 bits in whole bytes up to /V 4, 256 bits for /V 5.
bool valid_length(int v, int bits) {
    if (v == 5)
        return bits == 256;
    return bits >= 40 && bits <= 128 && bits % 8 == 0;
}

// Reads one entry of /CF into cf. Without a /CFM the method stays none, and without a /Length the
// length handed in by the caller stays.
rvpdf_error parse_crypt_filter(rvpdfs_crypt_filter* cf, rvpdf_obj* dict, int v, int length) {
    cf->method = CRYPT_NONE;
    cf->length = length;
    rvpdf_obj* cfm = rvpdf_dict_gets(dict, "CFM");
    if (rvpdf_is_name(cfm)) {
        const char* s = rvpdf_to_name(cfm);
        if (!strcmp(s, "V2"))
            cf->method = CRYPT_RC4;
        else if (!strcmp(s, "AESV2"))
            cf->method = CRYPT_AESV2;
        else if (!strcmp(s, "AESV3"))
            cf->method = CRYPT_AESV3;
        else if (strcmp(s, "None") != 0)
            return rvpdf_throw(RVPDF_HERE, "unknown encryption method: %s", s);
    }
    rvpdf_obj* len = rvpdf_dict_gets(dict, "Length");
    if (rvpdf_is_int(len)) {
        // The length is found in bytes in some files and in bits in others. Values below 40 are
        // taken as bytes: 16 becomes 128, while 128 stays as it is.
        int n = rvpdf_to_int(len);
        cf->length = n > 0 && n < 40 ? n * 8 : n;
    }
    // AES runs on whole 128- and 256-bit keys; RC4 on what the revision allows.
    bool ok = cf->method == CRYPT_NONE ||
              (cf->method == CRYPT_RC4 && valid_length(v, cf->length)) ||
              (cf->method == CRYPT_AESV2 && cf->length == 128 && v == 4) ||
              (cf->method == CRYPT_AESV3 && cf->length == 256 && v == 5);
    if (!ok)
        return rvpdf_throw(RVPDF_HERE, "invalid key length: %d", cf->length);
    return 0;
}

// Resolves the filter named under key (/StmF or /StrF). With no name, with Identity, or with a
// name /CF does not define, out keeps the method none that read_filters gave it, and the data
// passes as stored.
rvpdf_error read_filter(rvpdfs_crypt* crypt, rvpdf_obj* enc, const char* key,
                        rvpdfs_crypt_filter* out, const char* what) {
    rvpdf_obj* name = rvpdf_dict_gets(enc, key);
    if (!rvpdf_is_name(name))
        return 0;
    if (!strcmp(rvpdf_to_name(name), "Identity"))
        return 0;
    rvpdf_obj* dict = rvpdf_dict_gets(crypt->cf, rvpdf_to_name(name));
    if (!rvpdf_is_dict(dict))
        return 0;
    rvpdf_error code = parse_crypt_filter(out, dict, crypt->v, crypt->length);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot parse %s crypt filter (%d %d R)", what,
                             rvpdf_to_num(enc), rvpdf_to_gen(enc));
    return 0;
}

// The length in bits: 40 for /V 1, /Length for 2 and 4 (40 when absent), 256 for 5. As in the
// crypt filters, a value below 40 counts as bytes.
rvpdf_error read_key_length(rvpdfs_crypt* crypt, rvpdf_obj* enc) {
    crypt->length = 40;
    if (crypt->v == 2 || crypt->v == 4) {
        rvpdf_obj* len = rvpdf_dict_gets(enc, "Length");
        if (rvpdf_is_int(len)) {
            int n = rvpdf_to_int(len);
            crypt->length = n > 0 && n < 40 ? n * 8 : n;
        }
    }
    if (crypt->v == 5)
        crypt->length = 256;
    if (!valid_length(crypt->v, crypt->length))
        return rvpdf_throw(RVPDF_HERE, "invalid encryption key length");
    return 0;
}

rvpdf_error read_filters(rvpdfs_crypt* crypt, rvpdf_obj* enc) {
    // Before /V 4 there are no crypt filters: strings and streams both use RC4 with the one key
    // length.
    if (crypt->v < 4) {
        crypt->stmf = {CRYPT_RC4, crypt->length};
        crypt->strf = {CRYPT_RC4, crypt->length};
        return 0;
    }
    crypt->stmf = {CRYPT_NONE, crypt->length};
    crypt->strf = {CRYPT_NONE, crypt->length};
    rvpdf_obj* cf = rvpdf_dict_gets(enc, "CF");
    // A reference is kept because rvpdfs_open_crypt_with_filter looks up further filters by name
    // later; rvpdfs_free_crypt drops it.
    if (rvpdf_is_dict(cf))
        crypt->cf = rvpdf_keep_obj(cf);
    rvpdf_error code = read_filter(crypt, enc, "StmF", &crypt->stmf, "stream");
    if (!code)
        code = read_filter(crypt, enc, "StrF", &crypt->strf, "string");
    if (code)
        return code;
    if (crypt->strf.method != CRYPT_NONE)
        crypt->length = crypt->stmf.length;
    // Checked again because the length may now come from a filter. parse_crypt_filter accepts any
    // length with the method none, so a /Length of 50 would only be stopped here.
    if (!valid_length(crypt->v, crypt->length))
        return rvpdf_throw(RVPDF_HERE, "invalid encryption key length");
    return 0;
}

// A string of at least min bytes; its first n are copied.
bool copy_string(unsigned char* out, rvpdf_obj* obj, int min, int n) {
    // min guards the copy, so n must not exceed it. A longer string passes and its tail is
    // ignored.
    if (!rvpdf_is_string(obj) || rvpdf_to_str_len(obj) < min)
        return false;
    memcpy(out, rvpdf_to_str_buf(obj), size_t(n));
    return true;
}

rvpdf_error read_passwords(rvpdfs_crypt* crypt, rvpdf_obj* enc) {
    rvpdf_obj* r = rvpdf_dict_gets(enc, "R");
    if (!rvpdf_is_int(r))
        return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing revision value");
    crypt->r = rvpdf_to_int(r);
    // Revisions 2 to 4 derive keys from one MD5 digest: 16 bytes at most.
    if (crypt->r >= 2 && crypt->r <= 4 && crypt->length > 128)
        return rvpdf_throw(RVPDF_HERE, "invalid encryption key length");
    // From revision 5 on, /O and /U hold a 32-byte hash, an 8-byte validation salt and an 8-byte
    // key salt, 48 bytes in all. The older ones are 32 bytes.
    int n = crypt->r == 5 || crypt->r == 6 ? 48 : 32;
    if (!copy_string(crypt->o, rvpdf_dict_gets(enc, "O"), n, n))
        return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing owner password");
    if (!copy_string(crypt->u, rvpdf_dict_gets(enc, "U"), n, n))
        return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing user password");
    rvpdf_obj* p = rvpdf_dict_gets(enc, "P");
    if (!rvpdf_is_int(p))
        return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing permissions value");
    // Besides answering rvpdfs_has_permission, this value goes into the file key in compute_key,
    // so a changed bit makes every password fail in revisions 2 to 4.
    crypt->p = rvpdf_to_int(p);
    // In revision 5 the file key is not derived from the password but stored twice in encrypted
    // form, under the owner and under the user password.
    if (crypt->r == 5) {
        if (!copy_string(crypt->oe, rvpdf_dict_gets(enc, "OE"), 32, 32))
            return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing owner encryption key");
        if (!copy_string(crypt->ue, rvpdf_dict_gets(enc, "UE"), 32, 32))
            return rvpdf_throw(RVPDF_HERE, "encryption dictionary missing user encryption key");
    }
    // When absent, the value 1 set by rvpdfs_create_crypt stays. It matters to the file key from
    // revision 4 on.
    rvpdf_obj* em = rvpdf_dict_gets(enc, "EncryptMetadata");
    if (rvpdf_is_bool(em))
        crypt->encrypt_metadata = rvpdf_to_bool(em);
    return 0;
}

// A missing identifier is only a warning, as revision 5 does not use it. For older revisions
// id_len stays 0 and the keys are computed without it.
void read_id(rvpdfs_crypt* crypt, rvpdf_obj* id) {
    if (!rvpdf_is_array(id) || rvpdf_array_len(id) != 2) {
        rvpdf_warn("missing file identifier, may not be able to do decryption");
        return;
    }
    rvpdf_obj* first = rvpdf_array_get(id, 0);
    // The limit bounds the copy into crypt->id. A longer identifier leaves id_len at 0, without a
    // warning.
    if (rvpdf_is_string(first) && rvpdf_to_str_len(first) <= 32) {
        crypt->id_len = rvpdf_to_str_len(first);
        memcpy(crypt->id, rvpdf_to_str_buf(first), size_t(crypt->id_len));
    }
}

// The order matters: /V decides how the key length is read, the key length is the default for the
// filters, and the filters may change the length that read_passwords checks against the revision.
// On an error crypt is left half filled for the caller to free.
rvpdf_error fill_crypt(rvpdfs_crypt* crypt, rvpdf_obj* enc, rvpdf_obj* id) {
    rvpdf_obj* filter = rvpdf_dict_gets(enc, "Filter");
    if (!rvpdf_is_name(filter))
        return rvpdf_throw(RVPDF_HERE, "unspecified encryption handler");
    if (strcmp(rvpdf_to_name(filter), "Standard") != 0)
        return rvpdf_throw(RVPDF_HERE, "unknown encryption handler: '%s'", rvpdf_to_name(filter));
    crypt->v = rvpdf_to_int(rvpdf_dict_gets(enc, "V"));
    if (crypt->v != 1 && crypt->v != 2 && crypt->v != 4 && crypt->v != 5)
        return rvpdf_throw(RVPDF_HERE, "unknown encryption version");
    rvpdf_error code = read_key_length(crypt, enc);
    if (!code)
        code = read_filters(crypt, enc);
    if (!code)
        code = read_passwords(crypt, enc);
    if (code)
        return code;
    read_id(crypt, id);
    // rvpdfs_crypt_obj uses this number to leave the encryption dictionary alone. 0 stands for a
    // dictionary written directly in the trailer, which has no number of its own.
    crypt->encrypt_num = rvpdf_is_indirect(enc) ? rvpdf_to_num(enc) : 0;
    return 0;
}

// Algorithm 2: the file key of a user password (padded to 32 bytes).
void compute_key(const rvpdfs_crypt* crypt, const unsigned char padded[32], unsigned char* key) {
    // Key length in bytes, 16 for 128 bits. read_passwords holds revisions 2 to 4 to 128 bits, so
    // n never exceeds the digest.
    int n = crypt->length / 8;
    Secret<16> digest;
    {
        Md5 md5;
        md5.add(padded, 32);
        md5.add(crypt->o, 32);
        // The permissions go in as 4 bytes, lowest first: -4 becomes FC FF FF FF.
        unsigned char p[4] = {(unsigned char)crypt->p, (unsigned char)(crypt->p >> 8),
                              (unsigned char)(crypt->p >> 16), (unsigned char)(crypt->p >> 24)};
        md5.add(p, 4);
        md5.add(crypt->id, unsigned(crypt->id_len));
        // Marks documents whose metadata is left unencrypted, so that the flag cannot be changed
        // without changing the key.
        if (crypt->r >= 4 && !crypt->encrypt_metadata) {
            static const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            md5.add(ff, 4);
        }
        md5.end(digest.b);
    }
    // From revision 3 the digest is hashed 50 more times, which slows down password guessing. Only
    // its first n bytes go into each round, unlike in owner_to_user, which takes all 16.
    if (crypt->r >= 3) {
        for (int i = 0; i < 50; i++) {
            Md5 md5;
            md5.add(digest.b, unsigned(n));
            md5.end(digest.b);
        }
    }
    // Only n bytes are written; the callers' buffers start as zeros, so the rest of their 32 bytes
    // stays 0.
    memcpy(key, digest.b, size_t(n));
}

// RC4 with the key bytes XORed with round, for round from first to last (either direction).
void rc4_rounds(const unsigned char* key, int n, unsigned char* data, unsigned len, int first,
                int last) {
    // The end test stands after the work because last is included in both directions. Encryption
    // runs rounds 0 to 19, and 19 to 0 undoes it. n may be 16 at most, the size of k.
    int step = first <= last ? 1 : -1;
    for (int round = first;; round += step) {
        Secret<16> k;
        for (int i = 0; i < n; i++)
            k.b[i] = key[i] ^ (unsigned char)round;
        rc4(k.b, unsigned(n), data, len);
        if (round == last)
            break;
    }
}

// Algorithms 4 and 5: a padded password against /U; the key is filled either way.
bool check_user_r2_r4(const rvpdfs_crypt* crypt, const unsigned char padded[32],
                      unsigned char* key) {
    int n = crypt->length / 8;
    compute_key(crypt, padded, key);
    // In revision 2 /U is the padding encrypted with the file key, so all 32 bytes can be
    // compared.
    if (crypt->r == 2) {
        Secret<32> u;
        memcpy(u.b, kPadding, 32);
        rc4(key, unsigned(n), u.b, 32);
        return memcmp(u.b, crypt->u, 32) == 0;
    }
    Secret<16> u;
    {
        Md5 md5;
        md5.add(kPadding, 32);
        md5.add(crypt->id, unsigned(crypt->id_len));
        md5.end(u.b);
    }
    rc4_rounds(key, n, u.b, 16, 0, 19);
    // From revision 3 only the first 16 bytes of /U carry the result; the other 16 are arbitrary
    // filler and must not be compared.
    return memcmp(u.b, crypt->u, 16) == 0;
}

// Revision 5: validation hash or file key of a password, of the owner or the user kind.
void hash_r5(const rvpdfs_crypt* crypt, const unsigned char* pw, int len, bool owner, int salt,
             unsigned char out[32]) {
    // salt is an offset into /O or /U: 32 for the validation salt, 40 for the key salt. The owner
    // hash also takes in the 48 bytes of /U, which ties the owner password to this user entry.
    Sha256 sha;
    sha.add(pw, unsigned(len));
    if (owner) {
        sha.add(crypt->o + salt, 8);
        sha.add(crypt->u, 48);
    } else {
        sha.add(crypt->u + salt, 8);
    }
    sha.end(out);
}

bool check_r5(const rvpdfs_crypt* crypt, const unsigned char* pw, int len, bool owner,
              unsigned char key[32]) {
    // Revision 5 uses at most 127 bytes of a password, so the rest is ignored.
    if (len > 127)
        len = 127;
    Secret<32> hash;
    hash_r5(crypt, pw, len, owner, 32, hash.b);
    // The first 32 bytes of /O or /U are the validation hash. On a mismatch key is left untouched,
    // so the owner attempt can follow the user attempt with the same buffer.
    if (memcmp(hash.b, owner ? crypt->o : crypt->u, 32) != 0)
        return false;
    // The same password with the other salt gives the key that unlocks /OE or /UE. These 32 bytes
    // are AES-256 in CBC mode with a zero start vector and no padding, and their plain text is the
    // file key.
    hash_r5(crypt, pw, len, owner, 40, hash.b);
    rvpdf_aes_ctx aes;
    rvpdf_aes_setkey_dec(&aes, hash.b, 256);
    unsigned char iv[16] = {};
    rvpdf_aes_crypt_cbc(&aes, RVPDF_AES_DECRYPT, 32, iv, owner ? crypt->oe : crypt->ue, key);
    explicit_bzero(&aes, sizeof aes);
    return true;
}

// Algorithms 3 and 7: the user password an owner password unlocks, padded.
void owner_to_user(const rvpdfs_crypt* crypt, const unsigned char padded[32],
                   unsigned char user[32]) {
    int n = crypt->length / 8;
    Secret<16> digest;
    {
        Md5 md5;
        md5.add(padded, 32);
        md5.end(digest.b);
    }
    // These extra rounds hash all 16 bytes of the digest, whatever the key length; n only cuts the
    // key used on /O below.
    if (crypt->r >= 3) {
        for (int i = 0; i < 50; i++) {
            Md5 md5;
            md5.add(digest.b, 16);
            md5.end(digest.b);
        }
    }
    // /O is the padded user password encrypted under a key made from the owner password, so
    // decrypting a copy yields the user password. From revision 3 on, the 20 rounds are undone in
    // reverse order.
    memcpy(user, crypt->o, 32);
    if (crypt->r == 2)
        rc4(digest.b, unsigned(n), user, 32);
    else
        rc4_rounds(digest.b, n, user, 32, 19, 0);
}

// The file key of a password, into key; false when it is neither the user nor the owner password.
bool check_password(const rvpdfs_crypt* crypt, const unsigned char* pw, int len,
                    unsigned char key[32]) {
    // The user password is tried first, then the owner password. Both lead to the same file key.
    if (crypt->r == 5)
        return check_r5(crypt, pw, len, false, key) || check_r5(crypt, pw, len, true, key);
    if (crypt->r < 2 || crypt->r > 4)
        return false;
    Secret<32> padded;
    pad_password(padded.b, pw, len);
    if (check_user_r2_r4(crypt, padded.b, key))
        return true;
    Secret<32> user;
    // A wrong owner password just gives 32 meaningless bytes here. The check against /U that
    // follows is what rejects them.
    owner_to_user(crypt, padded.b, user.b);
    return check_user_r2_r4(crypt, user.b, key);
}

// The object key of a filter; its length in bytes is returned.
int object_key(const rvpdfs_crypt* crypt, const rvpdfs_crypt_filter* cf, int num, int gen,
               unsigned char out[32]) {
    int n = cf->length / 8;
    // AES-256 uses the file key itself for every object; number and generation play no part.
    if (cf->method == CRYPT_AESV3) {
        memcpy(out, crypt->key, 32);
        return 32;
    }
    Md5 md5;
    md5.add(crypt->key, unsigned(n));
    // Three bytes of the number and two of the generation, lowest first. Object 300, generation 0,
    // gives 2C 01 00 00 00.
    unsigned char ng[5] = {(unsigned char)num, (unsigned char)(num >> 8),
                           (unsigned char)(num >> 16), (unsigned char)gen,
                           (unsigned char)(gen >> 8)};
    md5.add(ng, 5);
    if (cf->method == CRYPT_AESV2) {
        static const unsigned char salt[4] = {'s', 'A', 'l', 'T'};
        md5.add(salt, 4);
    }
    Secret<16> digest;
    md5.end(digest.b);
    // Five bytes longer than the file key, but never more than the digest: a 40-bit key gives 10
    // bytes, a 128-bit key 16.
    int len = n + 5 < 16 ? n + 5 : 16;
    memcpy(out, digest.b, size_t(len));
    return len;
}

// Decrypts one string in place. The stored form is a 16-byte start vector and then whole blocks,
// the last one padded, so 32 bytes is the minimum. Any other length is left as stored, with a
// warning.
void decrypt_aes_string(rvpdf_obj* str, const unsigned char* key, int keylen) {
    int len = rvpdf_to_str_len(str);
    if (len < 32 || len % 16 != 0) {
        rvpdf_warn("invalid string length for aes encryption");
        return;
    }
    unsigned char* s = reinterpret_cast<unsigned char*>(rvpdf_to_str_buf(str));
    unsigned char iv[16];
    memcpy(iv, s, 16);
    rvpdf_aes_ctx aes;
    rvpdf_aes_setkey_dec(&aes, key, keylen * 8);
    // Decrypted apart first: a string with bad padding is left as it was stored.
    unsigned char* plain = static_cast<unsigned char*>(rvpdf_malloc(len - 16));
    rvpdf_aes_crypt_cbc(&aes, RVPDF_AES_DECRYPT, len - 16, iv, s + 16, plain);
    explicit_bzero(&aes, sizeof aes);
    // The last plain byte tells how many padding bytes there are. For 48 stored bytes the plain
    // text has 32; a last byte of 5 leaves a string of 27. A pad of 16 in a 32-byte string leaves
    // an empty one.
    int pad = plain[len - 17];
    if (pad < 1 || pad > 16) {
        rvpdf_warn("aes padding out of range");
    } else {
        memcpy(s, plain, size_t(len - 16 - pad));
        rvpdf_set_str_len(str, len - 16 - pad);
    }
    // The plain text is wiped before the memory goes back, for a rejected string as well.
    explicit_bzero(plain, size_t(len - 16));
    rvpdf_free(plain);
}

// A signature's /Contents is stored clear (ISO 32000-2 7.6.2): the signed bytes hold it.
bool is_signature_dict(rvpdf_obj* dict) {
    rvpdf_obj* type = rvpdf_dict_gets(dict, "Type");
    if (rvpdf_is_name(type) &&
        (!strcmp(rvpdf_to_name(type), "Sig") || !strcmp(rvpdf_to_name(type), "DocTimeStamp")))
        return true;
    // A signature dictionary may lack its /Type, so a /ByteRange alone is enough to recognise it.
    return rvpdf_dict_find(dict, "ByteRange") >= 0;
}

// The key for the strings of one object. It depends on the object's number and generation, so it
// is derived once and shared by the strings nested in that object.
struct StringKey {
    int method;
    unsigned char key[32];
    int len;
    ~StringKey() { explicit_bzero(key, sizeof key); }
};

void crypt_strings(const StringKey& k, rvpdf_obj* obj, int depth) {
    // Direct objects only (references are left alone); the parser limits their nesting.
    if (!obj || obj->kind == RVPDF_INDIRECT || depth > 1024)
        return;
    // The method none never gets here, since rvpdfs_crypt_obj returns before; what is not RC4 is
    // therefore AES.
    if (obj->kind == RVPDF_STRING) {
        if (k.method == CRYPT_RC4)
            rc4(k.key, unsigned(k.len), reinterpret_cast<unsigned char*>(obj->u.s.buf),
                unsigned(obj->u.s.len));
        else
            decrypt_aes_string(obj, k.key, k.len);
        return;
    }
    if (obj->kind == RVPDF_ARRAY) {
        for (int i = 0; i < obj->u.a.len; i++)
            crypt_strings(k, obj->u.a.items[i], depth + 1);
        return;
    }
    if (obj->kind != RVPDF_DICT)
        return;
    // Decided for each dictionary on its own, so only the /Contents directly in a signature
    // dictionary is skipped. An annotation's /Contents is decrypted like other strings.
    bool sig = is_signature_dict(obj);
    for (int i = 0; i < obj->u.d.len; i++) {
        rvpdf_keyval* kv = &obj->u.d.items[i];
        if (sig && !strcmp(rvpdf_to_name(kv->k), "Contents"))
            continue;
        crypt_strings(k, kv->v, depth + 1);
    }
}

// Takes over chain: it is handed back as it is, wrapped in a decrypting stream, or dropped. After
// an error *out is null and the caller must not use or drop chain again.
rvpdf_error open_with(rvpdf_stream** out, rvpdf_stream* chain, rvpdfs_crypt* crypt,
                      const rvpdfs_crypt_filter* cf, int num, int gen) {
    if (cf->method == CRYPT_NONE) {
        *out = chain;
        return 0;
    }
    if (!crypt->authenticated) {
        rvpdf_drop_stream(chain);
        *out = nullptr;
        return rvpdf_throw(RVPDF_HERE, "document needs a password");
    }
    Secret<32> key;
    // The key length tells the AES stream which cipher to use: 16 bytes for AESV2, 32 for AESV3.
    int len = object_key(crypt, cf, num, gen, key.b);
    if (cf->method == CRYPT_RC4)
        *out = rvpdf_open_arc4(chain, key.b, unsigned(len));
    else
        *out = rvpdf_open_aesd(chain, key.b, unsigned(len));
    return 0;
}

// Objects cached while no key existed (by the repair scan, or before the password) hold their
// strings as stored; they are decrypted once, when the key is known. Object streams that could
// not be read without it may be read again.
void decrypt_cached(rvpdfs_xref* xref) {
    for (int i = 0; i < xref->len; i++) {
        rvpdfs_xref_entry* x = &xref->table[i];
        // An object stream tried without the key is read again with it.
        x->loaded = 0;
        if (!x->crypt_pending)
            continue;
        // Cleared before the work, so a second successful password does not decrypt the same
        // strings again and garble them.
        x->crypt_pending = 0;
        // Only objects stored directly in the file are handled. Members of an object stream were
        // decrypted with the stream as a whole, and their strings have no encryption of their own.
        if (x->obj && x->type == 'n')
            rvpdfs_crypt_obj(xref->crypt, x->obj, i, x->gen);
    }
}

}  // namespace

// Builds the handler from the dictionary but does not unlock it: until
// rvpdfs_authenticate_password succeeds, strings stay as stored and encrypted streams are refused.
// The caller frees the result with rvpdfs_free_crypt.
rvpdf_error rvpdfs_create_crypt(rvpdfs_crypt** out, rvpdf_obj* enc, rvpdf_obj* id) {
    *out = nullptr;
    rvpdfs_crypt* crypt = static_cast<rvpdfs_crypt*>(rvpdf_malloc(sizeof(rvpdfs_crypt)));
    // Zeroing lets rvpdfs_free_crypt run after a failure at any point, and makes "not
    // authenticated" and "no identifier" the starting state.
    memset(crypt, 0, sizeof *crypt);
    crypt->encrypt_metadata = 1;
    rvpdf_error code = fill_crypt(crypt, enc, id);
    if (code) {
        rvpdfs_free_crypt(crypt);
        return code;
    }
    *out = crypt;
    return 0;
}

void rvpdfs_free_crypt(rvpdfs_crypt* crypt) {
    if (!crypt)
        return;
    // The reference must be dropped before the wipe, which clears the pointer along with the keys.
    if (crypt->cf)
        rvpdf_drop_obj(crypt->cf);
    explicit_bzero(crypt, sizeof *crypt);
    rvpdf_free(crypt);
}

// Returns 1 when the password fits or the document is not encrypted, 0 otherwise. A null password
// counts as the empty one.
int rvpdfs_authenticate_password(rvpdfs_xref* xref, const char* password) {
    rvpdfs_crypt* crypt = xref->crypt;
    if (!crypt)
        return 1;
    const char* pw = password ? password : "";
    // The attempt works on a local key, so a wrong password does not disturb a key set by an
    // earlier successful call.
    Secret<32> key;
    if (!check_password(crypt, reinterpret_cast<const unsigned char*>(pw), int(strlen(pw)), key.b))
        return 0;
    memcpy(crypt->key, key.b, 32);
    // Must be set before decrypt_cached, because rvpdfs_crypt_obj does nothing while it is 0.
    crypt->authenticated = 1;
    decrypt_cached(xref);
    return 1;
}

// Only tests whether the empty password opens the document and discards the key. Even after a
// result of 0, an encrypted document still has to go through rvpdfs_authenticate_password.
int rvpdfs_needs_password(rvpdfs_xref* xref) {
    rvpdfs_crypt* crypt = xref->crypt;
    if (!crypt)
        return 0;
    Secret<32> key;
    return !check_password(crypt, reinterpret_cast<const unsigned char*>(""), 0, key.b);
}

// Decrypts the strings of a freshly loaded object in place, so it must run exactly once for each
// object: a second RC4 pass would restore the encrypted bytes. num and gen must be the object's
// own, as they go into its key.
void rvpdfs_crypt_obj(rvpdfs_crypt* crypt, rvpdf_obj* obj, int num, int gen) {
    if (!crypt || !crypt->authenticated || crypt->strf.method == CRYPT_NONE)
        return;
    // The encryption dictionary and cross-reference streams are stored clear.
    rvpdf_obj* type = rvpdf_dict_gets(obj, "Type");
    // The test for 0 is needed because encrypt_num is 0 when the encryption dictionary has no
    // object number.
    if ((num == crypt->encrypt_num && num != 0) ||
        (rvpdf_is_name(type) && !strcmp(rvpdf_to_name(type), "XRef")))
        return;
    StringKey k;
    k.method = crypt->strf.method;
    k.len = object_key(crypt, &crypt->strf, num, gen, k.key);
    crypt_strings(k, obj, 0);
}

rvpdf_error rvpdfs_open_crypt(rvpdf_stream** out, rvpdf_stream* chain, rvpdfs_crypt* crypt, int num,
                              int gen) {
    return open_with(out, chain, crypt, &crypt->stmf, num, gen);
}

// For a stream that names its own crypt filter instead of using /StmF. Identity or a name missing
// from /CF passes the chain through unchanged.
rvpdf_error rvpdfs_open_crypt_with_filter(rvpdf_stream** out, rvpdf_stream* chain,
                                          rvpdfs_crypt* crypt, const char* name, int num, int gen) {
    *out = chain;
    if (!strcmp(name, "Identity"))
        return 0;
    rvpdf_obj* dict = rvpdf_dict_gets(crypt->cf, name);
    if (!rvpdf_is_dict(dict))
        return 0;
    rvpdfs_crypt_filter cf;
    rvpdf_error code = parse_crypt_filter(&cf, dict, crypt->v, crypt->length);
    if (code) {
        // A filter that cannot be parsed is reported but does not fail the call: *out already
        // holds the chain, and the caller reads the data undecrypted.
        rvpdf_catch(RVPDF_HERE, code, "cannot parse crypt filter (%d %d R)", num, gen);
        return 0;
    }
    return open_with(out, chain, crypt, &cf, num, gen);
}

// Returns the matching bits themselves, not 1: with /P -4 and bits 4 the result is 4. When several
// bits are asked for, one granted bit is enough for a nonzero result. An unencrypted document
// gives 1.
int rvpdfs_has_permission(rvpdfs_xref* xref, int bits) {
    return xref->crypt ? xref->crypt->p & bits : 1;
}

// The pointer leads into the handler itself, so it must not be used after rvpdfs_free_crypt. Null
// until a password has been accepted.
const unsigned char* rvpdfs_get_crypt_key(rvpdfs_xref* xref) {
    return xref->crypt && xref->crypt->authenticated ? xref->crypt->key : nullptr;
}

// The number is the /V entry of the encryption dictionary, and 0 means the document is not
// encrypted.
int rvpdfs_get_crypt_revision(rvpdfs_xref* xref) {
    return xref->crypt ? xref->crypt->v : 0;
}

const char* rvpdfs_get_crypt_method(rvpdfs_xref* xref) {
    static const char* const names[] = {"None", "RC4", "AES", "AES", "Unknown"};
    if (!xref->crypt)
        return "None";
    // Reports the method used for strings; streams may use another one from /V 4 on. The method
    // indexes names, so the two must stay in the same order.
    int m = xref->crypt->strf.method;
    return names[m >= 0 && m < 4 ? m : 4];
}

// Length in bits, or 0 for a document that is not encrypted.
int rvpdfs_get_crypt_length(rvpdfs_xref* xref) {
    return xref->crypt ? xref->crypt->length : 0;
}
