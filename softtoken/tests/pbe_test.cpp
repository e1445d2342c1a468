// Password-based key derivation and encryption: PBKDF2 against RFC 6070 and openssl kdf, the
// PKCS#12 derivation against openssl kdf PKCS12KDF, PBKDF1 and the disk-token derivation against
// Python models, PKCS#12 encryption against openssl pkcs8 and enc, and PKCS#5 padding.

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "DES.h"
#include "DESKey.h"
#include "HMAC.h"
#include "PBEParameter.h"
#include "PKCS12PBE.h"
#include "SHA256.h"
#include "SHA512.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace nexa;
using namespace peerkit;

namespace {

// Runs the password-based routines of PKCS12PBE next to independent implementations and compares
// the results as hex. Tests give a PKCS12PBE object a password, salt and iteration count, which
// stay in it and feed the derivations and ciphers called afterwards; several tests change one of
// them and call again. Expected values come from openssl, short Python programs or vector files
// started through the helpers below. Results are turned into strings, with "null" for a refusal,
// so that one comparison covers both outcomes.
const char* const sha1Oid = "1.3.14.3.2.26";
const char* const tripleDesScheme = "1.2.840.113549.1.12.1.3";
const char* const rc2Scheme = "1.2.840.113549.1.12.1.6";

const PKCS12PBE::PseudoRandomFunction hmacSha1 = PKCS12PBE::hmacSha1Prf;

std::string hexOf(const std::optional<SecretBytes>& bytes) {
    // Keeps a refusal apart from an empty result: no value gives "null", while a value of zero
    // bytes gives the hex of nothing. Decrypting an empty plaintext depends on this difference.
    return bytes ? hex(*bytes) : "null";
}

// openssl kdf output (colon-separated upper-case hex) as lower-case hex.
std::string opensslKdf(std::vector<std::string> options) {
    options.insert(options.begin(), {"openssl", "kdf"});
    return hex(fromHex(firstWord(runOk(options))));
}

std::string python(const std::string& program) {
    // The program must print a single word, since the rest of its output is dropped.
    return firstWord(runOk({"/usr/bin/python3", "-c", program}));
}

// What an array-returning operation gave, as hex, and "null" for nothing. The length is read
// after the operation has set it.
std::string hexOf(const unsigned char* bytes, const uint64_t* length) {
    // Takes over the array, so callers pass the result of encrypt or decrypt straight in. The
    // length comes as a pointer because C++ does not fix the order in which arguments are
    // evaluated: a plain n beside a call that updates n could still carry the old value.
    std::unique_ptr<const unsigned char[]> owned(bytes);
    return bytes ? hex(bytes, *length) : "null";
}

PBEParameter pbeParameter(const Bytes& salt, int count) {
    PBEParameter p;
    p.setSalt(salt.data(), salt.size());
    p.setIterationCount(count);
    return p;
}

void setPassword(PKCS12PBE& pbe, const Bytes& password, const Bytes& salt, int count) {
    // An empty vector may return a null data pointer, and other tests pass null to mean that no
    // password is given. The address of this byte stands for a password that is present but has
    // length zero.
    static const unsigned char none = 0;
    pbe.setPassword(password.empty() ? &none : password.data(), password.size(), salt.data(),
                    salt.size(), count);
}

TEST(PBKDF2, Rfc6070) {
    for (const auto& v : readVectors("pbkdf2.vec")) {
        SCOPED_TRACE(v.at("Password") + " / " + v.at("Iterations"));
        PKCS12PBE pbe;
        Bytes password = fromHex(v.at("Password")), salt = fromHex(v.at("Salt"));
        setPassword(pbe, password, salt, std::stoi(v.at("Iterations")));
        // The 20 is the output length of HMAC-SHA-1. The vector's hex string sets the key length,
        // two digits to a byte.
        EXPECT_EQ(hexOf(pbe.pbkdf2(hmacSha1, 20, v.at("Out").size() / 2)), v.at("Out"));
    }
}

TEST(PBKDF2, MatchesOpensslKdf) {
    auto rng = seededGenerator();
    for (int i = 0; i < 6; ++i) {
        // Passwords reach 79 bytes, past the 64-byte block of SHA-1, where HMAC hashes the key
        // first. Salts may be empty. Key lengths go up to 70 bytes, which takes four 20-byte
        // blocks with the last one cut.
        Bytes password = randomBytes(rng, rng() % 80), salt = randomBytes(rng, rng() % 24);
        int count = 1 + rng() % 40;
        size_t length = 1 + rng() % 70;
        SCOPED_TRACE("password " + hex(password) + " salt " + hex(salt));
        PKCS12PBE pbe;
        setPassword(pbe, password, salt, count);
        EXPECT_EQ(
            hexOf(pbe.pbkdf2(hmacSha1, 20, length)),
            opensslKdf({"-keylen", std::to_string(length), "-kdfopt", "digest:SHA1", "-kdfopt",
                        "hexpass:" + hex(password), "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt",
                        "iter:" + std::to_string(count), "PBKDF2"}));
    }
}

TEST(PBKDF2, Refusals) {
    PKCS12PBE pbe;
    // A PRF output length of zero would leave no block size to divide the key length by.
    EXPECT_FALSE(pbe.pbkdf2(hmacSha1, 0, 20));
    EXPECT_FALSE(pbe.pbkdf2(nullptr, 20, 20));
    // Rounding up to whole 20-byte blocks adds 19, and 2^32 - 19 + 19 is exactly 2^32, the first
    // sum that no longer fits 32 bits.
    EXPECT_FALSE(pbe.pbkdf2(hmacSha1, 20, (uint64_t{1} << 32) - 19));
}

// id 1 key, 2 IV, 3 MAC key; one and several output blocks; empty salt; v = 64 for SHA-1 and
// SHA-256, 128 for SHA-512.
TEST(PKCS12Derive, MatchesOpensslKdf) {
    struct Case {
        const char* text;
        size_t saltLength;
        int count;
    };
    // The last text has 72 characters, so with two bytes each and the terminator it takes 146
    // bytes: three pieces of 64 or two of 128. The empty text still contributes its two terminator
    // bytes, and one case has no salt at all.
    const Case cases[] = {
        {"smeg", 8, 1},
        {"queeg", 8, 1000},
        {"", 8, 3},
        {"pin1234", 0, 2},
        {"a long passphrase of more than sixty-four characters, to need two pieces", 20, 5}};
    struct Derivation {
        int digest;  // index into the digests below
        uint8_t id;
        size_t n;
    };
    // The larger sizes need several rounds with a cut at the end: 41 bytes from SHA-1 are 20 + 20
    // + 1, 70 from SHA-256 are 32 + 32 + 6, and 130 from SHA-512 are 64 + 64 + 2.
    const Derivation derivations[] = {{0, 1, 24}, {0, 2, 8},  {0, 3, 20}, {0, 1, 5},  {0, 1, 41},
                                      {1, 1, 24}, {1, 3, 70}, {2, 2, 8},  {2, 1, 130}};
    const char* names[] = {"SHA1", "SHA256", "SHA512"};
    auto rng = seededGenerator();
    for (const auto& c : cases) {
        Bytes salt = randomBytes(rng, c.saltLength);
        Bytes bmp;
        // Puts a zero byte before each character, which is right for ASCII text such as these
        // cases. "smeg" becomes 00 73 00 6d 00 65 00 67, and the two zero bytes added afterwards
        // bring it to ten.
        for (const char* p = c.text; *p; ++p)
            bmp.insert(bmp.end(), {0, static_cast<unsigned char>(*p)});
        bmp.insert(bmp.end(), {0, 0});
        PKCS12PBE pbe;
        // This call is here for the salt and the count. The password text must follow it, because
        // setPassword sets the password too and would replace the text; setPasswordText leaves
        // salt and count as they are.
        pbe.setPassword(nullptr, 0, salt.data(), salt.size(), c.count);
        pbe.setPasswordText(c.text);
        SHA256 sha256;
        SHA512 sha512;
        // The SHA-1 object belongs to pbe and the other two are local. All three are used again
        // for later derivations, so no state may carry over from one derivation to the next.
        MessageDigest* digests[] = {&pbe.getSha1(), &sha256, &sha512};
        for (const auto& d : derivations) {
            SCOPED_TRACE(std::string(names[d.digest]) + " \"" + c.text + "\" id " +
                         std::to_string(d.id) + " n " + std::to_string(d.n));
            EXPECT_EQ(hex(pbe.pkcs12Derive(d.n, d.id, *digests[d.digest])),
                      opensslKdf({"-keylen", std::to_string(d.n), "-kdfopt",
                                  std::string("digest:") + names[d.digest], "-kdfopt",
                                  "hexpass:" + hex(bmp), "-kdfopt", "hexsalt:" + hex(salt),
                                  "-kdfopt", "iter:" + std::to_string(c.count), "-kdfopt",
                                  "id:" + std::to_string(d.id), "PKCS12KDF"}));
        }
    }
}

TEST(PKCS12Derive, PasswordTextIsTheBmpString) {
    PKCS12PBE pbe;
    Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    pbe.setPassword(nullptr, 0, salt.data(), salt.size(), 1);
    pbe.setPasswordText("abc");
    std::string withText = hex(pbe.pkcs12Derive(20, 1, pbe.getSha1()));
    Bytes bmp = {0, 'a', 0, 'b', 0, 'c', 0, 0};
    // The same password given as raw bytes. The terminating 00 00 has to be written out here,
    // whereas setPasswordText adds it.
    pbe.setPassword(bmp.data(), bmp.size(), salt.data(), salt.size(), 1);
    EXPECT_EQ(hex(pbe.pkcs12Derive(20, 1, pbe.getSha1())), withText);
    // No password at all: P is empty.
    pbe.setPasswordText(nullptr);
    // A null text differs from an empty one: "" still supplies 00 00, null supplies nothing. The
    // openssl side gets an empty hexpass to match.
    EXPECT_EQ(
        hex(pbe.pkcs12Derive(20, 1, pbe.getSha1())),
        opensslKdf({"-keylen", "20", "-kdfopt", "digest:SHA1", "-kdfopt", "hexpass:", "-kdfopt",
                    "hexsalt:" + hex(salt), "-kdfopt", "iter:1", "-kdfopt", "id:1", "PKCS12KDF"}));
}

TEST(PKCS12Derive, MacKeyOnlyWithSha1) {
    Bytes salt = {9, 8, 7, 6, 5, 4, 3, 2};
    PKCS12PBE pbe;
    pbe.setPasswordText("token");
    // Salt and count are arguments here and have not been set before; only the password is taken
    // from the object. Id 3 on the openssl side selects the MAC key.
    EXPECT_EQ(
        hexOf(pbe.deriveMacKey(20, salt.data(), static_cast<int32_t>(salt.size()), 2048, sha1Oid)),
        opensslKdf({"-keylen", "20", "-kdfopt", "digest:SHA1", "-kdfopt",
                    "hexpass:0074006f006b0065006e0000", "-kdfopt", "hexsalt:" + hex(salt),
                    "-kdfopt", "iter:2048", "-kdfopt", "id:3", "PKCS12KDF"}));
    // A salt of no length keeps the one set before.
    std::string again = hexOf(pbe.deriveMacKey(20, salt.data(), 0, 2048, sha1Oid));
    // Passing the full salt again must give the same key as the call with length zero, which shows
    // that the earlier salt was still in place.
    EXPECT_EQ(again, hexOf(pbe.deriveMacKey(20, salt.data(), static_cast<int32_t>(salt.size()),
                                            2048, sha1Oid)));
    // The identifier is that of SHA-256. It is refused even though pkcs12Derive itself accepts a
    // SHA-256 object.
    EXPECT_FALSE(pbe.deriveMacKey(20, salt.data(), 8, 2048, "2.16.840.1.101.3.4.2.1"));
    EXPECT_FALSE(pbe.deriveMacKey(20, salt.data(), 8, 2048, nullptr));
}

TEST(PBKDF1, MatchesHashlib) {
    Bytes password = {'s', 'e', 'c', 'r', 'e', 't'},
          salt = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
    // Counts 0 and 1 give the same key: the Python loop runs count - 1 times, so for both nothing
    // follows the first digest.
    for (int count : {0, 1, 2, 5, 1000}) {
        for (size_t n : {8, 16}) {
            PKCS12PBE pbe;
            setPassword(pbe, password, salt, count);
            std::string expected = python(
                "import hashlib; t = hashlib.md5(bytes.fromhex(\"" + hex(password) + hex(salt) +
                "\")).digest()\nfor i in range(" + std::to_string(count) +
                " - 1): t = hashlib.md5(t).digest()\nprint(t[:" + std::to_string(n) + "].hex())");
            EXPECT_EQ(hexOf(pbe.pbkdf1(pbe.getMd5(), n)), expected) << count << " " << n;
        }
    }
    PKCS12PBE pbe;
    setPassword(pbe, password, salt, 1);
    // PBKDF1 cannot stretch its output beyond one digest. MD5 gives 16 bytes, so 17 is refused;
    // SHA-1 gives exactly the 20 asked for next.
    EXPECT_FALSE(pbe.pbkdf1(pbe.getMd5(), 17));
    EXPECT_TRUE(pbe.pbkdf1(pbe.getSha1(), 20));
}

// The disk-token derivation: one reset, then each iteration hashes the first L bytes of the
// previous result in the chained form, from the chaining value the previous one left.
TEST(DeriveBlock, FollowsTheSha1Model) {
    auto rng = seededGenerator();
    // With the 8-byte salt these PINs make L 13, 16 and 20. The last equals the SHA-1 digest
    // length, the longest L that can still be taken from a previous result.
    for (size_t pinLength : {5, 8, 12}) {
        Bytes pin = randomBytes(rng, pinLength), salt = randomBytes(rng, 8);
        size_t l = pinLength + salt.size();
        PKCS12PBE pbe;
        setPassword(pbe, pin, salt, 1);
        // A single iteration is a plain SHA-1 over PIN and salt, so hashlib can serve as the
        // reference here. The chaining begins with the second.
        auto one = pbe.deriveBlock(pbe.getSha1());
        EXPECT_EQ(hexOf(one), python("import hashlib; print(hashlib.sha1(bytes.fromhex(\"" +
                                     hex(pin) + hex(salt) + "\")).hexdigest())"));
        // Messages m1 = pin || salt, m(k+1) = first L bytes of the model's k-th chaining value.
        std::vector<std::string> messages = {hex(pin) + hex(salt)};
        std::string last;
        // The model starts afresh in each run, so it gets all messages from the first one on to
        // rebuild the chaining value. Its last output line supplies the next message, cut to 2 * l
        // hex digits for L bytes. After three rounds, last holds the result of the third
        // iteration; the message appended after it is not used.
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> command = {"/usr/bin/python3",
                                                NEXA_SOURCE_DIR "/softtoken/tests/sha1_model.py"};
            command.insert(command.end(), messages.begin(), messages.end());
            std::istringstream lines(runOk(command));
            for (std::string line; std::getline(lines, line);)
                last = line;
            messages.push_back(last.substr(0, 2 * l));
        }
        setPassword(pbe, pin, salt, 3);
        EXPECT_EQ(hexOf(pbe.deriveBlock(pbe.getSha1())), last) << "L " << l;
    }
}

TEST(DeriveBlock, EdgeCounts) {
    Bytes pin = {'1', '2', '3', '4', '5'}, salt = {1, 2, 3, 4, 5, 6, 7, 8};
    PKCS12PBE pbe;
    setPassword(pbe, pin, salt, 0);
    // With a count of zero the block is the unhashed PIN and salt, here 13 bytes. The tests
    // without a usable key below depend on this.
    EXPECT_EQ(hexOf(pbe.deriveBlock(pbe.getSha1())), hex(pin) + hex(salt)) << "no iteration";
    // MD5 has no chained form: every iteration is a fresh digest.
    setPassword(pbe, pin, salt, 2);
    // The Python slice of 13 bytes is L, five for the PIN and eight for the salt.
    EXPECT_EQ(hexOf(pbe.deriveBlock(pbe.getMd5())),
              python("import hashlib; t = hashlib.md5(bytes.fromhex(\"" + hex(pin) + hex(salt) +
                     "\")).digest(); print(hashlib.md5(t[:13]).hexdigest())"));
    // L above the digest length cannot be hashed again.
    Bytes longPin(13, 'x');
    // L is 13 + 8 = 21, one more than SHA-1 returns. The second iteration would need 21 bytes of a
    // 20-byte result, so count 2 fails, while count 1 hashes the input once and succeeds.
    setPassword(pbe, longPin, salt, 2);
    EXPECT_FALSE(pbe.deriveBlock(pbe.getSha1()));
    setPassword(pbe, longPin, salt, 1);
    EXPECT_TRUE(pbe.deriveBlock(pbe.getSha1()));
}

// What openssl pkcs8 -v1 writes with the PKCS#12 schemes opens to the unencrypted PKCS#8.
TEST(PBE, DecryptsOpensslPkcs8) {
    TempDir dir;
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           dir.file("key.pem")});
    // The unencrypted DER form of the same key is the expected plaintext for both schemes.
    runOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir.file("key.pem"), "-outform", "DER",
           "-out", dir.file("plain.der")});
    Bytes plain = readFile(dir.file("plain.der"));
    const std::pair<const char*, const char*> schemes[] = {{"PBE-SHA1-3DES", tripleDesScheme},
                                                           {"PBE-SHA1-RC2-40", rc2Scheme}};
    for (auto [name, oid] : schemes) {
        SCOPED_TRACE(name);
        // RC2-40 is in OpenSSL's legacy provider. Naming any provider turns off the automatic
        // loading of the default one, so that has to be listed as well.
        runOk({"openssl", "pkcs8", "-topk8", "-provider", "legacy", "-provider", "default", "-v1",
               name, "-passout", "pass:Segreto42", "-in", dir.file("key.pem"), "-outform", "DER",
               "-out", dir.file("enc.der")});
        // Prints five fields without spaces inside them, so that the stream below can split them:
        // scheme, salt, count, ciphertext and the encoded algorithm identifier.
        std::istringstream fields(runOk(
            {"/usr/bin/python3", "-c",
             "import sys; from asn1crypto import keys; "
             "e = keys.EncryptedPrivateKeyInfo.load(open(sys.argv[1], \"rb\").read()); "
             "a = e[\"encryption_algorithm\"]; p = a[\"parameters\"]; "
             "print(a[\"algorithm\"].dotted, p[\"salt\"].native.hex(), p[\"iterations\"].native, "
             "e[\"encrypted_data\"].native.hex(), a.dump().hex())",
             dir.file("enc.der")}));
        std::string scheme, salt, data, identifier;
        int count;
        fields >> scheme >> salt >> count >> data >> identifier;
        // Stops the test if openssl used another scheme, since the decryption below passes the
        // expected oid and not the one read from the file.
        ASSERT_EQ(scheme, oid);
        PKCS12PBE pbe;
        pbe.setPasswordText("Segreto42");
        Bytes s = fromHex(salt), d = fromHex(data);
        EXPECT_EQ(hexOf(pbe.pbeDecrypt(oid, s.data(), s.size(), count, d.data(), d.size())),
                  hex(plain));

        // The same through the algorithm identifier as openssl wrote it.
        Bytes der = fromHex(identifier);
        Buffer b;
        b.assign(der.data(), der.size());
        AlgorithmIdentifier algorithm;
        // The decoded identifier supplies scheme, salt and count together, so this path also
        // checks that the parameters are read from real openssl output.
        ASSERT_EQ(algorithm.decode(&b), 1);
        // The length goes both ways: the ciphertext size on entry, the plaintext size afterwards.
        uint64_t length = d.size();
        EXPECT_EQ(hexOf(pbe.decrypt(&algorithm, d.data(), &length), &length), hex(plain));

        pbe.setPasswordText("Segreto43");
        EXPECT_FALSE(pbe.pbeDecrypt(oid, s.data(), s.size(), count, d.data(), d.size()))
            << "wrong password";
    }
}

// What we encrypt opens with openssl enc under the key and IV of openssl kdf.
TEST(PBE, EncryptionOpensWithOpensslEnc) {
    struct Case {
        const char* oid;
        const char* cipher;
        size_t keyLength;
    };
    const Case cases[] = {{tripleDesScheme, "des-ede3-cbc", 24}, {rc2Scheme, "rc2-40-cbc", 5}};
    auto rng = seededGenerator();
    for (const auto& c : cases) {
        // The lengths cover no data, one byte short of a block, a full block and a longer text.
        // They pad to 8, 8, 16 and 104 bytes.
        for (size_t length : {0, 7, 8, 100}) {
            SCOPED_TRACE(std::string(c.cipher) + " over " + std::to_string(length) + " bytes");
            Bytes salt = randomBytes(rng, 8), plain = randomBytes(rng, length);
            PKCS12PBE pbe;
            pbe.setPasswordText("chiave");
            auto cipher =
                pbe.pbeEncrypt(c.oid, salt.data(), salt.size(), 2048, plain.data(), plain.size());
            ASSERT_TRUE(cipher);
            EXPECT_EQ(cipher->size(), PKCS12PBE::paddedLength(length));
            // Derives key and IV outside the code under test. The hexpass value is "chiave" with
            // two bytes per character and the terminator, and id 1 or 2 selects key or IV.
            auto kdf = [&](size_t keyLength, const char* id) {
                return opensslKdf({"-keylen", std::to_string(keyLength), "-kdfopt", "digest:SHA1",
                                   "-kdfopt", "hexpass:0063006800690061007600650000", "-kdfopt",
                                   "hexsalt:" + hex(salt), "-kdfopt", "iter:2048", "-kdfopt", id,
                                   "PKCS12KDF"});
            };
            std::string key = kdf(c.keyLength, "id:1");
            std::string iv = kdf(8, "id:2");
            Bytes opened = opensslEnc({"-d", std::string("-") + c.cipher, "-K", key, "-iv", iv},
                                      Bytes(cipher->begin(), cipher->end()));
            // Compares with the padded text and not the plain one, so the pad bytes under the
            // encryption are checked too.
            EXPECT_EQ(hex(opened), hex(PKCS12PBE::pad(plain.data(), plain.size())));
            EXPECT_EQ(hexOf(pbe.pbeDecrypt(c.oid, salt.data(), salt.size(), 2048, cipher->data(),
                                           cipher->size())),
                      hex(plain));

            // By algorithm identifier: the same ciphertext and back.
            AlgorithmIdentifier algorithm(c.oid);
            PBEParameter parameter = pbeParameter(salt, 2048);
            algorithm.setParameters(&parameter);
            uint64_t n = plain.size();
            std::string viaIdentifier = hexOf(pbe.encrypt(&algorithm, plain.data(), &n), &n);
            // Salt and count are the same and nothing random enters the encryption, so both ways
            // must give identical bytes.
            EXPECT_EQ(viaIdentifier, hex(*cipher));
            n = cipher->size();
            EXPECT_EQ(hexOf(pbe.decrypt(&algorithm, cipher->data(), &n), &n), hex(plain));
        }
    }
}

TEST(PBE, UnknownSchemeGivesNothing) {
    Bytes salt(8, 1), data(16, 2);
    PKCS12PBE pbe;
    pbe.setPasswordText("x");
    // The first two identifiers are real password-based schemes, with RC4 and with MD5 and DES,
    // that are not handled here. The cast gives the null the same type as the other entries,
    // without which the list would not compile.
    for (const char* oid : {"1.2.840.113549.1.12.1.1", "1.2.840.113549.1.5.3", "",
                            static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(pbe.pbeEncrypt(oid, salt.data(), 8, 1, data.data(), 16));
        EXPECT_FALSE(pbe.pbeDecrypt(oid, salt.data(), 8, 1, data.data(), 16));
    }
    // Ciphertext that is not whole blocks.
    EXPECT_FALSE(pbe.pbeDecrypt(tripleDesScheme, salt.data(), 8, 1, data.data(), 15));

    // By identifier: another scheme, or one without PBE parameters.
    PBEParameter parameter = pbeParameter(salt, 1);
    // The first identifier has parameters but an unsupported scheme; the second has a supported
    // scheme but no salt or count. Together with the null pointer, each covers a separate reason
    // to refuse.
    AlgorithmIdentifier other("1.2.840.113549.1.12.1.1"), bare(tripleDesScheme);
    other.setParameters(&parameter);
    for (AlgorithmIdentifier* a : {&other, &bare, static_cast<AlgorithmIdentifier*>(nullptr)}) {
        uint64_t length = data.size();
        EXPECT_EQ(hexOf(pbe.encrypt(a, data.data(), &length), &length), "null");
        // Set again before the second call, because the operation may have written to it.
        length = data.size();
        EXPECT_EQ(hexOf(pbe.decrypt(a, data.data(), &length), &length), "null");
    }
}

// The disk-token DES key is bytes 0-7 of the derived block with odd parity, its IV bytes 8-15;
// the encryption is DES-CBC over PKCS#5-padded data, as openssl enc writes it.
TEST(DiskTokenDes, KeyAndEncryptionMatchOpenssl) {
    Bytes pin = {'1', '2', '3', '4', '5', '6'}, salt = fromHex("a1b2c3d4e5f60718");
    PBEParameter parameter = pbeParameter(salt, 3);
    PKCS12PBE pbe;
    std::unique_ptr<DESKey> key(
        pbe.setPasswordAndDeriveDesKey(pin.data(), pin.size(), &parameter, pbe.getSha1()));
    ASSERT_TRUE(key);
    // The password, salt and count stay in pbe after the key is derived, so the block can be
    // computed again. It has 20 bytes: hex digits 0 to 15 are the key before parity, digits 16 to
    // 31 the IV, and the last four bytes are not used.
    std::string block = hexOf(pbe.deriveBlock(pbe.getSha1()));
    Bytes keyBytes = fromHex(block.substr(0, 16));
    // Keeps the upper seven bits and sets the lowest so that the number of ones is odd. For 12 the
    // upper bits hold two ones, so it becomes 13; 10 holds one and stays 10.
    for (auto& b : keyBytes)
        b = static_cast<unsigned char>((b & 0xfe) | (__builtin_popcount(b >> 1) % 2 == 0));
    // Both calls return arrays that the caller has to free, hence the owning pointers.
    std::unique_ptr<unsigned char[]> derivedKey(key->getKeyBytes()), derivedIv(key->getIv());
    EXPECT_EQ(hex(derivedKey.get(), 8), hex(keyBytes));
    EXPECT_EQ(hex(derivedIv.get(), 8), block.substr(16, 16));

    auto rng = seededGenerator();
    for (size_t n : {0, 5, 8, 29}) {
        SCOPED_TRACE(n);
        Bytes data = randomBytes(rng, n);
        DES des;
        uint64_t length = n;
        // No key is passed in. The operation derives it from the password, salt and count still
        // held by pbe, so this part depends on the setup at the top of the test.
        std::string cipher =
            hexOf(pbe.encryptDes(des, pbe.getSha1(), 2, data.data(), &length), &length);
        EXPECT_EQ(length, PKCS12PBE::paddedLength(n));
        SecretBytes padded = PKCS12PBE::pad(data.data(), n);
        EXPECT_EQ(cipher,
                  hex(opensslEnc({"-des-cbc", "-K", hex(keyBytes), "-iv", block.substr(16, 16)},
                                 Bytes(padded.begin(), padded.end()))));
        Bytes c = fromHex(cipher);
        // The length left by the encryption is the ciphertext size and is passed on unchanged.
        // Decryption then sets it to the size without padding, which is 0 for the empty input, and
        // that must not be reported as "null".
        EXPECT_EQ(hexOf(pbe.decryptDes(des, pbe.getSha1(), 2, c.data(), &length), &length),
                  hex(data));
        EXPECT_EQ(length, n);
    }

    // Another PIN derives another key, under which the padding does not hold.
    Bytes data(20, 0x5a);
    DES des;
    uint64_t length = data.size();
    Bytes c = fromHex(hexOf(pbe.encryptDes(des, pbe.getSha1(), 2, data.data(), &length), &length));
    Bytes otherPin = {'1', '2', '3', '4', '5', '7'};
    // Replaces the password while the same parameter object supplies salt and count, so the PIN is
    // the one thing that differs.
    pbe.setPassword(otherPin.data(), otherPin.size(), &parameter);
    length = c.size();
    EXPECT_EQ(hexOf(pbe.decryptDes(des, pbe.getSha1(), 2, c.data(), &length), &length), "null");
}

// No key comes of a block shorter than 16 bytes or of a weak key, and nothing is encrypted or
// decrypted without one.
TEST(DiskTokenDes, NoKeyNoCipher) {
    Bytes data(16, 3), salt = fromHex("0102030405060708");
    const Bytes weak = fromHex("0101010101010101"), shortPin = {'1', '2', '3', '4', '5'};
    struct Case {
        const char* what;
        Bytes pin;
        int count;
    };
    // With count 0 the block is the password followed by the salt. Five bytes plus eight make 13,
    // too few for key and IV. The weak key fills bytes 0 to 7 itself and the block reaches 16
    // bytes, so its length is not what stops it.
    const Case cases[] = {
        {"block of 13 bytes", shortPin, 0},
        {"weak key", weak, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PBEParameter parameter = pbeParameter(salt, c.count);
        PKCS12PBE pbe;
        EXPECT_EQ(std::unique_ptr<DESKey>(pbe.setPasswordAndDeriveDesKey(
                      c.pin.data(), c.pin.size(), &parameter, pbe.getSha1())),
                  nullptr);
        DES des;
        uint64_t length = data.size();
        // The failed derivation must not leave a usable key behind: encryption and decryption
        // derive again from the same state and have to fail as well.
        EXPECT_EQ(hexOf(pbe.encryptDes(des, pbe.getSha1(), 2, data.data(), &length), &length),
                  "null");
        EXPECT_EQ(hexOf(pbe.decryptDes(des, pbe.getSha1(), 2, data.data(), &length), &length),
                  "null");
    }
    // With no iteration the block is password || salt itself: a strong 8-byte password is the key.
    Bytes strong = fromHex("133457799bbcdff1");
    PBEParameter parameter = pbeParameter(salt, 0);
    PKCS12PBE pbe;
    std::unique_ptr<DESKey> key(
        pbe.setPasswordAndDeriveDesKey(strong.data(), strong.size(), &parameter, pbe.getSha1()));
    ASSERT_TRUE(key);
    std::unique_ptr<unsigned char[]> bytes(key->getKeyBytes());
    // The bytes come back unchanged because each of them already has odd parity: 13 has three ones
    // and 34 has three. The salt becomes the IV.
    EXPECT_EQ(hex(bytes.get(), 8), hex(strong));
    // A key that is not for the mode's class makes the cipher refuse.
    DES des;
    uint64_t length = data.size();
    EXPECT_EQ(hexOf(pbe.encryptDes(des, pbe.getSha1(), 9, data.data(), &length), &length), "null");
}

TEST(Padding, PadAndPaddedLength) {
    // Padding is added even to whole blocks, so eight bytes grow to sixteen. Without the extra
    // block, data that happens to end in 01 would lose a byte when unpadded.
    const std::pair<std::string, std::string> cases[] = {
        {"", "0808080808080808"},
        {"0102030405", "0102030405030303"},
        {"0102030405060708", "01020304050607080808080808080808"},
    };
    for (const auto& [in, out] : cases) {
        Bytes data = fromHex(in);
        EXPECT_EQ(hex(PKCS12PBE::pad(data.data(), data.size())), out);
        EXPECT_EQ(PKCS12PBE::paddedLength(data.size()), out.size() / 2);
    }
}

// A pad count must be 1 to 8, within the data, and every pad byte must hold it.
TEST(Padding, Unpad) {
    // Unpadding does not ask for whole blocks: five bytes ending in 03 03 03 are accepted. In
    // 0404050404 the last byte asks for four pad bytes, and the 05 among them makes it fail. In
    // the sixteen-byte case only the final 01 goes and the 07 before it stays.
    const std::pair<std::string, std::string> cases[] = {
        {"0102030303", "0102"},
        {"0808080808080808", ""},
        {"01", ""},
        {"41424344454647480102030405060701", "414243444546474801020304050607"},
        {"0102", "null"},  // 02 03 style: the byte before the count differs
        {"0203", "null"},
        {"0102030400", "null"},          // count 0
        {"090909090909090909", "null"},  // count 9
        {"0505", "null"},                // count above the length
        {"0404050404", "null"},          // unequal pad bytes
        {"", "null"},
    };
    for (const auto& [in, out] : cases) {
        Bytes data = fromHex(in);
        // Empty input is passed as a null pointer with length zero. There is no last byte to take
        // a count from, so the answer is a refusal and not an empty result.
        EXPECT_EQ(hexOf(PKCS12PBE::unpad(data.empty() ? nullptr : data.data(), data.size())), out)
            << in;
    }
}

}  // namespace
