// The Standard security handler against files qpdf encrypts: every revision opens with the user
// and the owner password, reads as qpdf reads it, and has qpdf's file key.
#include <gtest/gtest.h>

#include <cstring>

#include "objects/crypt.h"
#include "objects/stream.h"
#include "pdf_test_util.h"
#include "primitive_types/primt_crypto.h"
#include "rvpades.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// One way of encrypting a fixture: the qpdf arguments that select it and the name its tests run
// under. The parameterized tests run once per variant and the plain tests loop over the table;
// both hand args to encrypt(), which puts them right after the owner password. So args has to
// begin with the key length and end with the "--" that closes qpdf's --encrypt group.
struct Variant {
    const char* name;
    std::vector<std::string> args;  // after the owner password
};

// The order matters: the AES string test picks index 2 and the test without an identifier picks
// index 4, so a new entry belongs at the end. Names become gtest name suffixes, so they are
// limited to letters, digits and underscores, and "clear_metadata" in a name tells the signature
// test what to expect.
const Variant kVariants[] = {
    {"rc4_40_r2", {"40", "--"}},
    {"rc4_128_r3", {"128", "--use-aes=n", "--"}},
    {"aes_128_r4", {"128", "--use-aes=y", "--"}},
    {"aes_128_r4_clear_metadata", {"128", "--use-aes=y", "--cleartext-metadata", "--"}},
    {"aes_256_r5", {"256", "--force-R5", "--"}},
};

// The fixtures every variant encrypts.
struct Fixtures {
    // Has to stay the first member: members are initialized in declaration order, and the paths
    // below call dir.file().
    TempDir dir;
    std::string seed = dir.file("seed.pdf");
    std::string filters = dir.file("filters.pdf");
    std::string sigmeta = dir.file("sigmeta.pdf");
    std::string objstm = dir.file("objstm.pdf");
    // The seed has to exist before qpdf can repack it into objstm, the same document with its
    // objects in object streams. Failures are recorded with EXPECT because the ASSERT macros
    // return from the function, which a constructor does not allow.
    Fixtures() {
        EXPECT_EQ(fixture_tool({"seed", seed}).status, 0);
        EXPECT_EQ(run({"qpdf", "--object-streams=generate", seed, objstm}).status, 0);
        EXPECT_EQ(fixture_tool({"filters", filters, dir.file("manifest.json")}).status, 0);
        EXPECT_EQ(fixture_tool({"sigmeta", sigmeta}).status, 0);
    }
};

// Writes an encrypted copy of in to dir and returns its path. The owner password is fixed to
// "own", which the callers rely on when they open as the owner. For rc4_40_r2 and the user "usr"
// the command is: qpdf --allow-weak-crypto --encrypt usr own 40 -- in out.
std::string encrypt(const TempDir& dir, const std::string& in, const Variant& v,
                    const std::string& user, const std::string& name) {
    std::string out = dir.file(name);
    // Without --allow-weak-crypto, current qpdf refuses to write files with weak encryption such
    // as RC4.
    std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", user, "own"};
    argv.insert(argv.end(), v.args.begin(), v.args.end());
    argv.insert(argv.end(), {in, out});
    ProgramResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.error;
    return out;
}

// qpdf's "Encryption key = HEX" of the file opened with the password.
std::string qpdf_key(const std::string& path, const std::string& password) {
    std::string out =
        run({"qpdf", "--password=" + password, "--show-encryption", "--show-encryption-key", path})
            .output;
    const std::string mark = "Encryption key = ";
    size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    at += mark.size();
    // The key ends at the line feed. If the output stops without one, find gives npos and the
    // oversized count is cut by substr at the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

// The file key in the same hexadecimal form as qpdf_key(), so that the two compare as strings. The
// length comes in bits, so 128 gives 16 bytes. Until a password has been accepted there is no key
// and the result is empty.
std::string our_key(rvpdfs_xref* xref) {
    const unsigned char* key = rvpdfs_get_crypt_key(xref);
    if (!key)
        return "";
    return hex(key, size_t(rvpdfs_get_crypt_length(xref) / 8));
}

// Opens the file with the password (null: none), and compares our whole view with qpdf's.
void expect_as_qpdf(const TempDir& dir, const std::string& path, const char* password) {
    Doc doc;
    ASSERT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), password), 0);
    // Only an open without a password is judged here: if it succeeded on a file with an empty user
    // password, the document must not still ask for one.
    EXPECT_FALSE(rvpdfs_needs_password(doc.xref) && !password);
    // Our open takes null for "no password", while qpdf is given an empty one; both must lead to
    // the same key.
    std::string qpdf_password = password ? password : "";
    EXPECT_EQ(our_key(doc.xref), qpdf_key(path, qpdf_password));
    // A second call with the same directory overwrites this file, which is fine because the
    // comparison is over by then.
    std::string json = dir.file("ours.json");
    writeFile(json, dump_document(doc.xref));
    ProgramResult r = compare_tool({path, json, "--password", qpdf_password});
    EXPECT_EQ(r.status, 0) << r.output << r.error;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Variant.
// Without it a failing test would print the raw bytes of the struct.
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

// Needs no state of its own; it only gives the TEST_P bodies access to the variant through
// GetParam().
class QpdfEncrypted : public ::testing::TestWithParam<Variant> {};

TEST_P(QpdfEncrypted, OpensWithEitherPasswordAndReadsAsQpdf) {
    // Static, so that the external programs run once for this test and not again for each variant.
    // The encrypted copies go to a directory of their own, so the shared files are only read.
    static Fixtures fixtures;
    const Variant& v = GetParam();
    for (const std::string& in :
         {fixtures.seed, fixtures.filters, fixtures.sigmeta, fixtures.objstm}) {
        // Each variant opens 16 times: four inputs, two user passwords, and for each of these once
        // as the user and once as the owner.
        for (const char* user : {"usr", ""}) {
            SCOPED_TRACE(in + " user '" + user + "'");
            TempDir dir;
            std::string path = encrypt(dir, in, v, user, "encrypted.pdf");
            if (*user) {
                expect_as_qpdf(dir, path, user);
            } else {
                // With an empty user password the open gets null instead of "", which checks that
                // it tries the empty password by itself.
                expect_as_qpdf(dir, path, nullptr);
            }
            expect_as_qpdf(dir, path, "own");
        }
    }
}

TEST_P(QpdfEncrypted, WrongPasswordIsRefusedAndNeverReported) {
    static Fixtures fixtures;
    TempDir dir;
    std::string path = encrypt(dir, fixtures.seed, GetParam(), "usr", "encrypted.pdf");
    // Has to exist before the open, whose messages it collects.
    ReportCapture report;
    Doc doc;
    // A wrong password makes the open itself fail and leaves no document, unlike a missing
    // password, which gives a document that is not yet authenticated.
    EXPECT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), "Usr0"), RVPDFS_ERROR_ENCRYPTED);
    EXPECT_EQ(doc.xref, nullptr);
    EXPECT_TRUE(report.has("invalid password"));
    // Messages may end up in logs, so the password that was tried must not be quoted in them.
    EXPECT_EQ(report.count("Usr0"), 0);
}

// The /Info title of an open document, as read now.
std::string title_of(rvpdfs_xref* xref) {
    // The result depends on when it is called: before authentication it gives the bytes as stored,
    // afterwards the decrypted text.
    rvpdf_obj* title = rvpdf_dict_gets(rvpdf_dict_gets(xref->trailer, "Info"), "Title");
    if (!rvpdf_is_string(title))
        return "(none)";
    // The length is passed along because encrypted bytes can contain zeros, at which a plain C
    // string would end.
    return std::string(rvpdf_to_str_buf(title), size_t(rvpdf_to_str_len(title)));
}

// Goes through three states of one document: opened without a key, authenticated with the right
// password, then offered a wrong one. The title and the streams have to be touched in the first
// state, so that objects cached and streams refused without the key are there when the key
// arrives.
void without_the_password(const std::string& in, const Variant& v) {
    TempDir dir;
    std::string path = encrypt(dir, in, v, "usr", "encrypted.pdf");
    ReportCapture report;
    Doc doc;
    ASSERT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), nullptr), 0);
    EXPECT_TRUE(rvpdfs_needs_password(doc.xref));
    EXPECT_EQ(rvpdfs_get_crypt_key(doc.xref), nullptr);
    // Type 'n' is an object stored at its own offset in the file, whose strings can be read as
    // ciphertext. Type 'o' is an object packed in an object stream, which is itself encrypted.
    // This decides which of the two results below is right.
    bool plain_info =
        doc.xref->table[rvpdf_to_num(rvpdf_dict_gets(doc.xref->trailer, "Info"))].type == 'n';
    std::string stored = title_of(doc.xref);
    if (plain_info) {
        // qpdf writes encrypted strings in hexadecimal.
        std::string file = readFile<std::string>(path);
        // hex() gives lower-case digits, so the file is lowered to match whichever case was
        // written. The cast is needed because tolower is undefined for negative char values.
        for (char& c : file)
            c = char(tolower((unsigned char)c));
        // The angle brackets tie the match to a whole hexadecimal string, so a cached value that
        // was cut short or altered is not found.
        EXPECT_NE(file.find("<" + hex(stored.data(), stored.size()) + ">"), std::string::npos)
            << "not the stored bytes";
    } else {
        // Inside an object stream, which cannot be read without the key.
        EXPECT_EQ(stored, "(none)");
    }
    // Starts at 1 because entry 0 of a cross-reference table is the head of the free list and no
    // object.
    for (int num = 1; num < doc.xref->len; num++) {
        if (!rvpdfs_is_stream(doc.xref, num, 0))
            continue;
        rvpdf_stream* stm;
        rvpdf_error code = rvpdfs_open_stream(&stm, doc.xref, num, 0);
        // Cross-reference streams are stored clear.
        rvpdf_obj* type = rvpdf_dict_gets(doc.xref->table[num].obj, "Type");
        // The reader needs cross-reference streams to find the objects, the encryption dictionary
        // among them, so they have to open without a key.
        if (rvpdf_is_name(type) && !strcmp(rvpdf_to_name(type), "XRef")) {
            EXPECT_EQ(code, 0);
            rvpdf_drop_stream(stm);
            continue;
        }
        EXPECT_LT(code, 0);
    }
    EXPECT_TRUE(report.has("document needs a password"));
    // The key computed afterwards decrypts what was cached before, once, and reads the object
    // streams tried before.
    ASSERT_TRUE(rvpdfs_authenticate_password(doc.xref, "usr"));
    EXPECT_EQ(title_of(doc.xref), "Documento di prova");
    for (int num = 1; num < doc.xref->len; num++) {
        rvpdf_obj* obj;
        // These objects live in the object streams that were refused in the loop above. Loading
        // them now shows that the earlier failure was not remembered.
        if (doc.xref->table[num].type == 'o') {
            EXPECT_EQ(rvpdfs_load_object(&obj, doc.xref, num, 0), 0) << num;
            rvpdf_drop_obj(obj);
        }
    }
    // A refused password leaves the accepted key.
    std::string key = our_key(doc.xref);
    EXPECT_FALSE(rvpdfs_authenticate_password(doc.xref, "Usr0"));
    EXPECT_EQ(our_key(doc.xref), key);
    EXPECT_EQ(key, qpdf_key(path, "usr"));
}

// Without the password the document opens, but nothing is decrypted with a key never computed:
// strings stay as stored and streams refuse to open.
TEST_P(QpdfEncrypted, WithoutThePasswordNothingIsDecrypted) {
    static Fixtures fixtures;
    // objstm was generated with object streams, so it can reach the case of a packed Info
    // dictionary, which needs other expectations than a plain one.
    for (const std::string& in : {fixtures.seed, fixtures.objstm}) {
        SCOPED_TRACE(in);
        without_the_password(in, GetParam());
    }
}

// gtest appends this to the test name, giving for example
// Variants/QpdfEncrypted.WrongPasswordIsRefusedAndNeverReported/rc4_40_r2 instead of a bare index.
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Variants, QpdfEncrypted, ::testing::ValuesIn(kVariants), variant_name);

// A signature's /Contents is signed as stored, and metadata left clear stays clear.
TEST(Security, SignaturesAndClearMetadataStayAsStored) {
    Fixtures fixtures;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        std::string path = encrypt(fixtures.dir, fixtures.sigmeta, v, "usr", "sig.pdf");
        Doc doc;
        ASSERT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), "usr"), 0);
        rvpdf_obj* root = rvpdf_dict_gets(doc.xref->trailer, "Root");
        // The signature is reached from the catalog: the form's first field, then its value V.
        rvpdf_obj* field =
            rvpdf_array_get(rvpdf_dict_gets(rvpdf_dict_gets(root, "AcroForm"), "Fields"), 0);
        rvpdf_obj* sig = rvpdf_dict_gets(field, "V");
        rvpdf_obj* contents = rvpdf_dict_gets(sig, "Contents");
        // Nine bytes with a zero as the eighth, so the comparison has to go by the stored length.
        // A handler that decrypted /Contents like other strings would change them and break the
        // signature.
        EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(rvpdf_to_str_buf(contents)),
                      size_t(rvpdf_to_str_len(contents))),
                  "3082010a0201ff00ab");
        // A neighbour of /Contents in the same dictionary, which must be decrypted: the exception
        // covers one entry and not the whole signature dictionary.
        rvpdf_obj* name = rvpdf_dict_gets(sig, "Name");
        EXPECT_EQ(std::string(rvpdf_to_str_buf(name), size_t(rvpdf_to_str_len(name))),
                  "Firmatario di prova");
        rvpdf_obj* meta = rvpdf_dict_gets(root, "Metadata");
        rvpdf_buffer* buf;
        // Loading has to give the same XML for every variant, whether the stream was encrypted or
        // left clear.
        ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, rvpdf_to_num(meta), 0), 0);
        std::string xml(reinterpret_cast<char*>(buf->data), size_t(buf->len));
        rvpdf_drop_buffer(buf);
        EXPECT_NE(xml.find("<dc:title>Prova</dc:title>"), std::string::npos);
        bool clear = std::string(v.name).find("clear_metadata") != std::string::npos;
        // The raw file must show the title exactly when the variant left the metadata clear. This
        // proves that the load above had something to decrypt in the other variants.
        EXPECT_EQ(readFile<std::string>(path).find("<dc:title>Prova") != std::string::npos, clear);
    }
}

// Objects the repair cached before the handler existed are decrypted once, when it does.
TEST(Security, RepairedObjectsAreDecryptedOnce) {
    Fixtures fixtures;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        std::string path = encrypt(fixtures.dir, fixtures.seed, v, "usr", "enc.pdf");
        std::string damaged = fixtures.dir.file("damaged.pdf");
        ASSERT_EQ(fixture_tool({"damaged", "shortlen", path, damaged}).status, 0);
        ReportCapture report;
        Doc doc;
        ASSERT_EQ(rvpdfs_open_xref(&doc.xref, damaged.c_str(), "usr"), 0);
        // Makes sure the damage really led to a repair; otherwise the comparison below would only
        // test the ordinary way of opening.
        EXPECT_TRUE(doc.xref->repaired);
        std::string json = fixtures.dir.file("ours.json");
        writeFile(json, dump_document(doc.xref));
        // qpdf's view is taken from the damaged file too, so both sides start from the same bytes.
        // A string decrypted twice, or not at all, shows up as a difference.
        ProgramResult r = compare_tool({damaged, json, "--password", "usr"});
        EXPECT_EQ(r.status, 0) << r.output << r.error;
    }
}

// One encryption dictionary and what opening it without a password must give. With a message, the
// open fails with code and reports that text; with null, code is 0 and the document opens but
// still needs a password.
struct EncryptCase {
    const char* name;
    std::string encrypt;  // the dictionary's entries
    rvpdf_error code;
    const char* message;  // null: opens unauthenticated
};

// Filler of the right size: 64 hexadecimal digits are 32 bytes, the length of O and U up to
// revision 4. The leading space lets it be appended directly to other entries.
const std::string kOU =
    " /O <" + std::string(64, 'A') + "> /U <" + std::string(64, 'B') + "> /P -4";
// The sizes for the 256-bit revisions: 96 digits give 48 bytes for O and U, 64 digits give 32
// bytes for OE and UE.
const std::string kOU48 = " /O <" + std::string(96, 'A') + "> /U <" + std::string(96, 'B') +
                          "> /OE <" + std::string(64, 'C') + "> /UE <" + std::string(64, 'D') +
                          "> /P -4";

// The outer /Length stays at a valid 128, so a refusal can only come from the crypt filter's own
// length. That length is passed as text, which allows negative values.
std::string with_cf(const std::string& cf_length) {
    return "/Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /V2 /Length " +
           cf_length + " >> >> /StmF /StdCF /StrF /StdCF" + kOU;
}

TEST(Security, MalformedEncryptionDictionaries) {
    // A refused case spoils one thing and keeps the rest well formed, so that its message names
    // the intended check. For instance 129 is not a multiple of 8, and 62 digits make an O of 31
    // bytes, one short of 32. The last two cases open because the revision is only judged once a
    // password is tried.
    const EncryptCase cases[] = {
        {"crypt filter length 4096", with_cf("4096"), RVPDFS_ERROR_ENCRYPTED,
         "invalid key length: 4096"},
        {"crypt filter length -8", with_cf("-8"), RVPDFS_ERROR_ENCRYPTED, "invalid key length: -8"},
        {"crypt filter length 0", with_cf("0"), RVPDFS_ERROR_ENCRYPTED, "invalid key length: 0"},
        {"crypt filter length 129", with_cf("129"), RVPDFS_ERROR_ENCRYPTED,
         "invalid key length: 129"},
        {"key length 129", "/Filter /Standard /V 2 /R 3 /Length 129" + kOU, RVPDFS_ERROR_ENCRYPTED,
         "invalid encryption key length"},
        {"key length 256 for rc4", "/Filter /Standard /V 2 /R 3 /Length 256" + kOU,
         RVPDFS_ERROR_ENCRYPTED, "invalid encryption key length"},
        {"256 bits for revision 4", "/Filter /Standard /V 5 /R 4" + kOU, RVPDFS_ERROR_ENCRYPTED,
         "invalid encryption key length"},
        {"V 3", "/Filter /Standard /V 3 /R 3" + kOU, RVPDFS_ERROR_ENCRYPTED,
         "unknown encryption version"},
        {"other handler", "/Filter /Other /V 1 /R 2" + kOU, RVPDFS_ERROR_ENCRYPTED,
         "unknown encryption handler: 'Other'"},
        {"O of 31 bytes",
         "/Filter /Standard /V 1 /R 2 /O <" + std::string(62, 'A') + "> /U <" +
             std::string(64, 'B') + "> /P -4",
         RVPDFS_ERROR_ENCRYPTED, "encryption dictionary missing owner password"},
        {"no P",
         "/Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'A') + "> /U <" +
             std::string(64, 'B') + ">",
         RVPDFS_ERROR_ENCRYPTED, "encryption dictionary missing permissions value"},
        {"R 5 without UE",
         "/Filter /Standard /V 5 /R 5 /O <" + std::string(96, 'A') + "> /U <" +
             std::string(96, 'B') + "> /OE <" + std::string(64, 'C') + "> /P -4",
         RVPDFS_ERROR_ENCRYPTED, "encryption dictionary missing user encryption key"},
        {"R 99", "/Filter /Standard /V 2 /R 99" + kOU, 0, nullptr},
        {"R 6", "/Filter /Standard /V 5 /R 6" + kOU48, 0, nullptr},
    };
    for (const EncryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The catalog is object 1 and the dictionary under test object 2, as the trailer's
        // references expect.
        std::string pdf = build_pdf({"<< /Type /Catalog >>", "<< " + c.encrypt + " >>"},
                                    "/Root 1 0 R /Encrypt 2 0 R /ID [<00112233> <00112233>]");
        ReportCapture report;
        Doc doc;
        EXPECT_EQ(open_mem(doc, pdf), c.code);
        if (c.message) {
            EXPECT_TRUE(report.has(c.message));
            // The general message has to follow the specific one, so the report gives both the
            // cause and its consequence.
            EXPECT_TRUE(report.has("cannot decrypt document"));
            continue;
        }
        ASSERT_NE(doc.xref, nullptr);
        EXPECT_TRUE(rvpdfs_needs_password(doc.xref));
        // No revision beyond the known ones accepts a password.
        rvpdfs_xref* xref = nullptr;
        TempDir dir;
        // The same bytes go to a file because rvpdfs_open_xref, which takes the password, opens by
        // path.
        writeFile(dir.file("r.pdf"), pdf);
        EXPECT_EQ(rvpdfs_open_xref(&xref, dir.file("r.pdf").c_str(), "usr"),
                  RVPDFS_ERROR_ENCRYPTED);
        EXPECT_TRUE(report.has("unsupported encryption revision"));
    }
}

// qpdf's default 256-bit encryption is revision 6 (ISO 32000-2): it opens without a key, and a
// password given for it is refused as unsupported.
TEST(Security, Revision6OpensWithoutAKey) {
    Fixtures fixtures;
    // An empty user password makes no difference here: unlike the revisions up to 5, the document
    // still asks for a password.
    for (const char* user : {"", "usr"}) {
        SCOPED_TRACE(std::string("user '") + user + "'");
        std::string path = fixtures.dir.file("r6.pdf");
        // Calls qpdf directly, since encrypt() adds the weak-crypto option and kVariants holds no
        // revision 6 entry.
        ASSERT_EQ(run({"qpdf", "--encrypt", user, "own", "256", "--", fixtures.seed, path}).status,
                  0);
        Doc doc;
        ASSERT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), nullptr), 0);
        // Checks that qpdf really wrote revision 6; with another revision the expectations below
        // would mean nothing.
        EXPECT_EQ(doc.xref->crypt->r, 6);
        EXPECT_TRUE(rvpdfs_needs_password(doc.xref));
        EXPECT_EQ(rvpdfs_get_crypt_key(doc.xref), nullptr);
        EXPECT_EQ(is_pdf_protected(path.c_str()), 1);
        ReportCapture report;
        Doc with_password;
        // "own" is the correct owner password, so the refusal is about the revision and not about
        // the password.
        EXPECT_EQ(rvpdfs_open_xref(&with_password.xref, path.c_str(), "own"),
                  RVPDFS_ERROR_ENCRYPTED);
        EXPECT_TRUE(report.has("unsupported encryption revision 6"));
    }
}

// Revision 5 needs no file identifier: without one it warns and opens with either password.
TEST(Security, Revision5OpensWithoutAnIdentifier) {
    Fixtures fixtures;
    std::string path = encrypt(fixtures.dir, fixtures.seed, kVariants[4], "usr", "r5.pdf");
    std::string bytes = readFile<std::string>(path);
    // Searches from the end, to hit the identifier of the last trailer in the file.
    size_t at = bytes.rfind("/ID [");
    ASSERT_NE(at, std::string::npos);
    size_t end = bytes.find(']', at);
    // Blanked in place: every offset stays.
    bytes.replace(at, end + 1 - at, std::string(end + 1 - at, ' '));
    for (const char* password : {"usr", "own"}) {
        SCOPED_TRACE(password);
        ReportCapture report;
        Doc doc;
        // A fresh document for each password, so that the second one cannot profit from a key the
        // first one left behind.
        ASSERT_EQ(open_mem(doc, bytes), 0);
        EXPECT_EQ(report.count("missing file identifier, may not be able to do decryption"), 1);
        EXPECT_TRUE(rvpdfs_authenticate_password(doc.xref, password));
        // qpdf reads the untouched file on disk, identifier included. Equal keys therefore show
        // that the identifier plays no part in the key of revision 5.
        EXPECT_EQ(our_key(doc.xref), qpdf_key(path, password));
    }
}

// Small lengths are taken as bytes: 5 gives 40 bits and 16 gives 128, while 96 is already in bits.
// Version 1 stays at 40 whatever /Length says, version 2 falls back to 40 without one, and version
// 5 has 256. No password is needed, as the length is known once the dictionary is read.
TEST(Security, KeyLengthsOfTheDictionary) {
    const struct {
        std::string encrypt;
        int bits;
    } cases[] = {
        {"/Filter /Standard /V 1 /R 2 /Length 128" + kOU, 40},
        {"/Filter /Standard /V 2 /R 3 /Length 5" + kOU, 40},
        {"/Filter /Standard /V 2 /R 3 /Length 16" + kOU, 128},
        {"/Filter /Standard /V 2 /R 3 /Length 96" + kOU, 96},
        {"/Filter /Standard /V 2 /R 3" + kOU, 40},
        {with_cf("16"), 128},
        {"/Filter /Standard /V 5 /R 5" + kOU48, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encrypt);
        Doc doc;
        ASSERT_EQ(open_mem(doc, build_pdf({"<< /Type /Catalog >>", "<< " + c.encrypt + " >>"},
                                          "/Root 1 0 R /Encrypt 2 0 R")),
                  0);
        EXPECT_EQ(rvpdfs_get_crypt_length(doc.xref), c.bits);
    }
}

// AES strings: the object key of AESV2, the IV in the first block, the padding in the last.
std::string aes_string(const unsigned char* file_key, int num, int gen, std::string plain,
                       int pad) {
    unsigned char key[16];
    rvpdf_md5_ctx md5;
    rvpdf_md5_init(&md5);
    rvpdf_md5_update(&md5, file_key, 16);
    // The low three bytes of the object number and the low two of the generation, lowest byte
    // first. Object 40, generation 0 gives 40, 0, 0, 0, 0.
    unsigned char ng[5] = {(unsigned char)num, (unsigned char)(num >> 8),
                           (unsigned char)(num >> 16), (unsigned char)gen,
                           (unsigned char)(gen >> 8)};
    rvpdf_md5_update(&md5, ng, 5);
    rvpdf_md5_update(&md5, reinterpret_cast<const unsigned char*>("sAlT"), 4);
    rvpdf_md5_final(&md5, key);
    // Fills up to the next multiple of 16: "testo" gets 11 bytes, and a text of 16 gets a whole
    // further block. The value of these bytes is the caller's pad, so a wrong padding can be
    // produced; the right one equals their number.
    plain.append(size_t(16 - plain.size() % 16), char(pad));
    rvpdf_aes_ctx aes;
    rvpdf_aes_setkey_enc(&aes, key, 128);
    unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Copied before the encryption, so the result begins with the starting IV whatever the call
    // does to the array.
    std::string out(reinterpret_cast<char*>(iv), 16);
    std::string cipher(plain.size(), '\0');
    rvpdf_aes_crypt_cbc(&aes, RVPDF_AES_ENCRYPT, int(plain.size()), iv,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        reinterpret_cast<unsigned char*>(cipher.data()));
    return out + cipher;
}

TEST(Security, AesStringsWithBadLengthOrPadding) {
    Fixtures fixtures;
    // With an empty user password the open without a password already has the file key, which the
    // cases need to make their own ciphertext.
    std::string path = encrypt(fixtures.dir, fixtures.seed, kVariants[2], "", "aes.pdf");
    Doc doc;
    ASSERT_EQ(rvpdfs_open_xref(&doc.xref, path.c_str(), nullptr), 0);
    const unsigned char* key = rvpdfs_get_crypt_key(doc.xref);
    ASSERT_NE(key, nullptr);
    // A length that is no multiple of 16, or a padding outside 1 to 16, leaves the string as
    // stored and gives a warning. The last two cases are the valid counterparts: 11 bytes after
    // "testo", and a full block of padding after 16 bytes of text.
    const struct {
        const char* name;
        std::string stored;
        std::string read;  // empty: as stored
        const char* warning;
    } cases[] = {
        {"20 bytes", std::string(20, 'x'), "", "invalid string length for aes encryption"},
        {"pad 0", aes_string(key, 40, 0, "testo", 0), "", "aes padding out of range"},
        {"pad 17", aes_string(key, 40, 0, "testo", 17), "", "aes padding out of range"},
        {"pad 11", aes_string(key, 40, 0, "testo", 11), "testo", nullptr},
        {"pad 16", aes_string(key, 40, 0, std::string(16, 'z'), 16), std::string(16, 'z'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture report;
        rvpdf_obj* str = rvpdf_new_string(c.stored.data(), int(c.stored.size()));
        // The object key depends on the number and generation, so 40 and 0 must be the same values
        // that aes_string() was given.
        rvpdfs_crypt_obj(doc.xref->crypt, str, 40, 0);
        std::string read(rvpdf_to_str_buf(str), size_t(rvpdf_to_str_len(str)));
        EXPECT_EQ(read, c.read.empty() ? c.stored : c.read);
        if (c.warning) {
            EXPECT_TRUE(report.has(c.warning));
        }
        rvpdf_drop_obj(str);
    }
}

// The PAdES queries read an encrypted file that opens with the empty password; it stays
// protected for writing, and one that needs a password is not read at all.
TEST(Security, QueriesReadFilesThatOpenWithTheEmptyPassword) {
    Fixtures fixtures;
    for (const Variant& v : kVariants) {
        for (const char* user : {"", "usr"}) {
            SCOPED_TRACE(std::string(v.name) + " user '" + user + "'");
            std::string path = encrypt(fixtures.dir, fixtures.seed, v, user, "q.pdf");
            rv_pades_request* r = rv_pades_request_new();
            rv_pades_request_set_input_path(r, path.c_str());
            // Starts at -1, so that the check below can tell that a refused query left the result
            // alone.
            int pages = -1;
            EXPECT_EQ(rv_pades_get_num_pages(r, &pages), *user ? -10 : 0);
            EXPECT_EQ(pages, *user ? -1 : 12);
            rv_pades_request_free(r);
            EXPECT_EQ(is_pdf_protected(path.c_str()), 1);
            EXPECT_EQ(rv_pades_check_protection(path.c_str()), 0);
        }
    }
}

}  // namespace
