// AES (FIPS 197) with ECB, CBC and CFB-128. The tables are computed by the compiler; CBC
// decryption, the bulk of reading encrypted documents, runs on the CPU's AES instructions where
// cpuid reports them.
#include <immintrin.h>

#include <cstring>

#include "primt_crypto.h"

namespace {

// Encrypts and decrypts 16-byte AES blocks, and chains them for CBC and CFB. One constant table
// set merges byte substitution with column mixing, so a middle round is four lookups and a key
// word per column. A key schedule must be set first: the encrypting one for encryption and for CFB
// in both directions, the decrypting one for ECB and CBC decryption. CBC decryption picks AES
// instructions or tables on each call; both use the same schedule layout and leave the same IV, so
// successive calls may switch between them.
struct AesTables {
    unsigned char FSb[256];
    unsigned char RSb[256];
    uint32_t FT[4][256];
    uint32_t RT[4][256];
    uint32_t RCON[10];
};

// Multiplies by 2 in the AES field: a bit shifted out of the byte is folded back as 0x1B.
constexpr unsigned xtime(unsigned x) {
    return ((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)) & 0xFF;
}

constexpr uint32_t rotl8(uint32_t x) {
    return (x << 8) | (x >> 24);
}

constexpr AesTables make_tables() {
    AesTables t{};
    int pow[256] = {};
    int log[256] = {};
    // Powers and logarithms to base 3, which generates all 255 nonzero field elements. The last
    // pass meets 1 again and leaves log[1] at 255, so 255 - log[1] gives index 0 and the inverse
    // of 1 is 1.
    for (int i = 0, x = 1; i < 256; i++) {
        pow[i] = x;
        log[x] = i;
        x = (x ^ int(xtime(unsigned(x)))) & 0xFF;
    }
    for (int i = 0, x = 1; i < 10; i++) {
        t.RCON[i] = uint32_t(x);
        x = int(xtime(unsigned(x)));
    }
    // Zero has no inverse, so its pair is set by hand and the loop starts at 1.
    t.FSb[0x00] = 0x63;
    t.RSb[0x63] = 0x00;
    for (int i = 1; i < 256; i++) {
        int x = pow[255 - log[i]];
        int y = x;
        // The affine step: the inverse XORed with its four left rotations, then with 0x63. For i =
        // 1 that is 0x1F ^ 0x63 = 0x7C.
        for (int k = 0; k < 4; k++) {
            y = ((y << 1) | (y >> 7)) & 0xFF;
            x ^= y;
        }
        x ^= 0x63;
        t.FSb[i] = (unsigned char)x;
        t.RSb[x] = (unsigned char)i;
    }
    auto mul = [&](int a, int b) -> uint32_t {
        return (a && b) ? uint32_t(pow[(log[a] + log[b]) % 255]) : 0;
    };
    for (int i = 0; i < 256; i++) {
        uint32_t x = t.FSb[i];
        uint32_t y = xtime(x);
        uint32_t z = (y ^ x) & 0xFF;
        // Low byte first, a column holds the substituted byte times 2, 1, 1 and 3; for i = 0, 0x63
        // gives 0xA56363C6. The next three tables are byte rotations of it for the other rows.
        t.FT[0][i] = y ^ (x << 8) ^ (x << 16) ^ (z << 24);
        t.FT[1][i] = rotl8(t.FT[0][i]);
        t.FT[2][i] = rotl8(t.FT[1][i]);
        t.FT[3][i] = rotl8(t.FT[2][i]);
        int r = t.RSb[i];
        t.RT[0][i] =
            mul(0x0E, r) ^ (mul(0x09, r) << 8) ^ (mul(0x0D, r) << 16) ^ (mul(0x0B, r) << 24);
        t.RT[1][i] = rotl8(t.RT[0][i]);
        t.RT[2][i] = rotl8(t.RT[1][i]);
        t.RT[3][i] = rotl8(t.RT[2][i]);
    }
    return t;
}

constexpr AesTables T = make_tables();

uint32_t load_le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le(uint32_t v, unsigned char* p) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t sub_word(uint32_t w) {
    return uint32_t(T.FSb[w & 0xFF]) | uint32_t(T.FSb[(w >> 8) & 0xFF]) << 8 |
           uint32_t(T.FSb[(w >> 16) & 0xFF]) << 16 | uint32_t(T.FSb[(w >> 24) & 0xFF]) << 24;
}

// Words are little-endian, so rotating a key word moves byte 1 to the low end.
uint32_t rot_sub_word(uint32_t w) {
    return uint32_t(T.FSb[(w >> 8) & 0xFF]) | uint32_t(T.FSb[(w >> 16) & 0xFF]) << 8 |
           uint32_t(T.FSb[(w >> 24) & 0xFF]) << 16 | uint32_t(T.FSb[w & 0xFF]) << 24;
}

// Taking each byte from a different column does the row shift. The key pointer advances by one
// word per call, so callers must compute the columns in order.
uint32_t fround(const uint32_t*& rk, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return *rk++ ^ T.FT[0][a & 0xFF] ^ T.FT[1][(b >> 8) & 0xFF] ^ T.FT[2][(c >> 16) & 0xFF] ^
           T.FT[3][(d >> 24) & 0xFF];
}

uint32_t rround(const uint32_t*& rk, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return *rk++ ^ T.RT[0][a & 0xFF] ^ T.RT[1][(b >> 8) & 0xFF] ^ T.RT[2][(c >> 16) & 0xFF] ^
           T.RT[3][(d >> 24) & 0xFF];
}

// The last round leaves out column mixing, hence the plain substitution table.
uint32_t flast(const uint32_t*& rk, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return *rk++ ^ uint32_t(T.FSb[a & 0xFF]) ^ uint32_t(T.FSb[(b >> 8) & 0xFF]) << 8 ^
           uint32_t(T.FSb[(c >> 16) & 0xFF]) << 16 ^ uint32_t(T.FSb[(d >> 24) & 0xFF]) << 24;
}

uint32_t rlast(const uint32_t*& rk, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return *rk++ ^ uint32_t(T.RSb[a & 0xFF]) ^ uint32_t(T.RSb[(b >> 8) & 0xFF]) << 8 ^
           uint32_t(T.RSb[(c >> 16) & 0xFF]) << 16 ^ uint32_t(T.RSb[(d >> 24) & 0xFF]) << 24;
}

bool g_use_cpu = true;

bool cpu_has_aes() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

// The decryption schedule is laid out as the AES instructions take it: the round keys of the
// equivalent inverse cipher, each 16 bytes in memory order. Four blocks run interleaved.
__attribute__((target("aes,sse2"))) void cbc_decrypt_ni(const rvpdf_aes_ctx* ctx, int length,
                                                        unsigned char iv[16],
                                                        const unsigned char* input,
                                                        unsigned char* output) {
    __m128i k[15];
    int nr = ctx->nr;
    for (int r = 0; r <= nr; r++)
        k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->rk + 4 * r));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    // A block needs only its own and the preceding ciphertext, so four can be in flight and
    // overlap the latency of the round instruction.
    for (; length >= 64; length -= 64, input += 64, output += 64) {
        __m128i c[4];
        __m128i m[4];
        for (int i = 0; i < 4; i++) {
            // All four ciphertexts are loaded before anything is stored, so output may be the same
            // buffer as input and the XOR below still finds them.
            c[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * i));
            m[i] = _mm_xor_si128(c[i], k[0]);
        }
        for (int r = 1; r < nr; r++)
            for (int i = 0; i < 4; i++)
                m[i] = _mm_aesdec_si128(m[i], k[r]);
        for (int i = 0; i < 4; i++) {
            m[i] = _mm_aesdeclast_si128(m[i], k[nr]);
            m[i] = _mm_xor_si128(m[i], i == 0 ? prev : c[i - 1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 16 * i), m[i]);
        }
        prev = c[3];
    }
    for (; length >= 16; length -= 16, input += 16, output += 16) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input));
        __m128i m = _mm_xor_si128(c, k[0]);
        for (int r = 1; r < nr; r++)
            m = _mm_aesdec_si128(m, k[r]);
        m = _mm_xor_si128(_mm_aesdeclast_si128(m, k[nr]), prev);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output), m);
        prev = c;
    }
    // The last ciphertext block becomes the IV, so a further call continues the chain.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
    // Writes through a volatile pointer are kept by the compiler, which could drop a plain
    // clearing of a dying local.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(k);
    for (size_t i = 0; i < sizeof k; i++)
        p[i] = 0;
}

}  // namespace

void rvpdf_aes_use_cpu(bool on) {
    g_use_cpu = on;
}

bool rvpdf_aes_using_cpu() {
    // The switch alone cannot turn the instructions on: a CPU without them stays on the tables.
    return g_use_cpu && cpu_has_aes();
}

int rvpdf_aes_setkey_enc(rvpdf_aes_ctx* ctx, const unsigned char* key, int keysize) {
    int nr;
    switch (keysize) {
    case 128:
        nr = 10;
        break;
    case 192:
        nr = 12;
        break;
    case 256:
        nr = 14;
        break;
    default:
        return -1;
    }
    ctx->nr = nr;
    // This points into the context itself: a copy made by assignment would still refer to the
    // original's words.
    ctx->rk = ctx->buf;
    uint32_t* rk = ctx->buf;
    int nk = keysize / 32;
    for (int i = 0; i < nk; i++)
        rk[i] = load_le(key + 4 * i);
    // Expand word by word up to the 4 * (nr + 1) words the rounds use.
    for (int i = nk; i < 4 * (nr + 1); i++) {
        // A 128-bit key expands 4 words to 44, a 256-bit key 8 to 60. At i = 40 and nk = 4 the
        // last constant, RCON[9], is used.
        uint32_t temp = rk[i - 1];
        if (i % nk == 0)
            temp = rot_sub_word(temp) ^ T.RCON[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = sub_word(temp);
        rk[i] = rk[i - nk] ^ temp;
    }
    return 0;
}

int rvpdf_aes_setkey_dec(rvpdf_aes_ctx* ctx, const unsigned char* key, int keysize) {
    // Expanded into a local first, so a bad key size leaves ctx as it was.
    rvpdf_aes_ctx enc;
    if (rvpdf_aes_setkey_enc(&enc, key, keysize))
        return -1;
    ctx->nr = enc.nr;
    ctx->rk = ctx->buf;
    uint32_t* rk = ctx->buf;
    const uint32_t* sk = enc.rk + enc.nr * 4;
    for (int j = 0; j < 4; j++)
        *rk++ = sk[j];
    // The middle round keys go in reverse order through the inverse column mixing. RT also
    // contains the inverse substitution, so FSb is applied first to cancel it. The first and last
    // keys stay unmixed.
    for (int i = enc.nr - 1; i > 0; i--) {
        sk -= 4;
        for (int j = 0; j < 4; j++) {
            uint32_t w = sk[j];
            *rk++ = T.RT[0][T.FSb[w & 0xFF]] ^ T.RT[1][T.FSb[(w >> 8) & 0xFF]] ^
                    T.RT[2][T.FSb[(w >> 16) & 0xFF]] ^ T.RT[3][T.FSb[(w >> 24) & 0xFF]];
        }
    }
    sk -= 4;
    for (int j = 0; j < 4; j++)
        *rk++ = sk[j];
    // The encryption schedule is key material too.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&enc);
    for (size_t i = 0; i < sizeof enc; i++)
        p[i] = 0;
    return 0;
}

void rvpdf_aes_crypt_ecb(rvpdf_aes_ctx* ctx, int mode, const unsigned char input[16],
                         unsigned char output[16]) {
    const uint32_t* rk = ctx->rk;
    // All input is read before any output is written, so both may be the same buffer, as CBC
    // encryption has it.
    uint32_t x0 = load_le(input) ^ *rk++;
    uint32_t x1 = load_le(input + 4) ^ *rk++;
    uint32_t x2 = load_le(input + 8) ^ *rk++;
    uint32_t x3 = load_le(input + 12) ^ *rk++;
    uint32_t y0, y1, y2, y3;
    if (mode == RVPDF_AES_DECRYPT) {
        for (int i = 1; i < ctx->nr; i++) {
            // Decryption shifts rows the other way, so the columns come in the order 0, 3, 2, 1.
            y0 = rround(rk, x0, x3, x2, x1);
            y1 = rround(rk, x1, x0, x3, x2);
            y2 = rround(rk, x2, x1, x0, x3);
            y3 = rround(rk, x3, x2, x1, x0);
            x0 = y0, x1 = y1, x2 = y2, x3 = y3;
        }
        y0 = rlast(rk, x0, x3, x2, x1);
        y1 = rlast(rk, x1, x0, x3, x2);
        y2 = rlast(rk, x2, x1, x0, x3);
        y3 = rlast(rk, x3, x2, x1, x0);
    } else {
        for (int i = 1; i < ctx->nr; i++) {
            y0 = fround(rk, x0, x1, x2, x3);
            y1 = fround(rk, x1, x2, x3, x0);
            y2 = fround(rk, x2, x3, x0, x1);
            y3 = fround(rk, x3, x0, x1, x2);
            x0 = y0, x1 = y1, x2 = y2, x3 = y3;
        }
        y0 = flast(rk, x0, x1, x2, x3);
        y1 = flast(rk, x1, x2, x3, x0);
        y2 = flast(rk, x2, x3, x0, x1);
        y3 = flast(rk, x3, x0, x1, x2);
    }
    store_le(y0, output);
    store_le(y1, output + 4);
    store_le(y2, output + 8);
    store_le(y3, output + 12);
}

void rvpdf_aes_crypt_cbc(rvpdf_aes_ctx* ctx, int mode, int length, unsigned char iv[16],
                         const unsigned char* input, unsigned char* output) {
    if (mode == RVPDF_AES_DECRYPT && rvpdf_aes_using_cpu()) {
        cbc_decrypt_ni(ctx, length, iv, input, output);
        return;
    }
    unsigned char temp[16];
    for (; length >= 16; length -= 16, input += 16, output += 16) {
        if (mode == RVPDF_AES_DECRYPT) {
            // The ciphertext is the next IV and would be lost if output overwrites input.
            memcpy(temp, input, 16);
            rvpdf_aes_crypt_ecb(ctx, mode, input, output);
            for (int i = 0; i < 16; i++)
                output[i] ^= iv[i];
            memcpy(iv, temp, 16);
        } else {
            for (int i = 0; i < 16; i++)
                output[i] = input[i] ^ iv[i];
            rvpdf_aes_crypt_ecb(ctx, mode, output, output);
            memcpy(iv, output, 16);
        }
    }
}

void rvpdf_aes_crypt_cfb128(rvpdf_aes_ctx* ctx, int mode, int length, int* iv_off,
                            unsigned char iv[16], const unsigned char* input,
                            unsigned char* output) {
    int n = *iv_off;
    while (length-- > 0) {
        // CFB encrypts the register in both directions, so ctx needs the encryption schedule even
        // to decrypt. A fresh key stream block is made only when the next byte needs it.
        if (n == 0)
            rvpdf_aes_crypt_ecb(ctx, RVPDF_AES_ENCRYPT, iv, iv);
        unsigned char c = *input++;
        if (mode == RVPDF_AES_DECRYPT) {
            *output++ = c ^ iv[n];
            iv[n] = c;
        } else {
            iv[n] = *output++ = c ^ iv[n];
        }
        // The offset survives in iv_off: 20 bytes from 0 leave 4, and the next call goes on from
        // there.
        n = (n + 1) & 0x0F;
    }
    *iv_off = n;
}
