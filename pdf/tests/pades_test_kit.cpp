/*
 * Runs the signing tool and its peers (openssl, qpdf, the NSS tools, pdfsig and two Python
 * scripts) as child processes and turns what they print into values that tests can compare. Every
 * command goes through one function that hands back its output and exit status. A suite first
 * builds a folder of inputs and a signing identity, which its tests then share. Signing a PDF
 * takes three steps joined by files on disk: prepare writes the revised document and the bytes to
 * sign, openssl signs those bytes, and finish takes the revised document and the signature. The
 * form and word readers parse the inspector's line format, so they must change together with that
 * script.
 */
#include "pades_test_kit.h"

#include <algorithm>
#include <sstream>

namespace padestest {

std::string SourcePath(const std::string& relative) {
    return std::string(NEXA_SOURCE_DIR) + "/" + relative;
}

std::string ToolPath() {
    return std::string(NEXA_BINARY_DIR) + "/pdf/tests/pades_tool";
}

std::string Output(const std::vector<std::string>& argv, int* status,
                   const std::vector<std::string>& environment) {
    peerkit::ProgramResult r = peerkit::run(argv, "", environment);
    if (status)
        *status = r.status;
    return r.output;
}

std::string MakeFixture(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SourcePath("testing/pdf/make_fixtures.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Output(argv, status);
}

std::string Inspect(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SourcePath("testing/pdf/pades_inspect.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Output(argv, status);
}

// The order matters: qpdf's variants and the encrypted files are made from seed.pdf, and
// incgen.pdf from gen.pdf, so each source must exist before the step that reads it. The folder
// should be fresh, since fs::copy_file throws when its target is already there.
void MakeInputs(const fs::path& dir) {
    int status = 0;
    // Reads status by reference, so it judges whichever command ran last and has to follow each
    // one directly, before the next overwrites the value.
    auto check = [&](const char* what) { ASSERT_EQ(status, 0) << what; };
    MakeFixture({"seed", dir / "seed.pdf"}, &status);
    check("seed");
    MakeFixture({"pades", dir}, &status);
    check("pades");
    struct Variant {
        const char* name;
        const char* option;
    };
    for (Variant v : {Variant{"gen.pdf", "--object-streams=generate"}, Variant{"qdf.pdf", "--qdf"},
                      Variant{"lin.pdf", "--linearize"}}) {
        Output({"qpdf", v.option, dir / "seed.pdf", dir / v.name}, &status);
        check(v.name);
    }
    MakeFixture({"incremental", dir / "seed.pdf", dir / "inc.pdf"}, &status);
    check("incremental");
    MakeFixture({"incremental", dir / "gen.pdf", dir / "incgen.pdf"}, &status);
    check("incremental over a cross-reference stream");
    for (const char* name : {"hybrid-shared-prev.pdf", "hybrid-stream-prev-skips.pdf"})
        fs::copy_file(SourcePath("pdf/tests/fixtures/") + name, dir / name);
    MakeFixture({"filters", dir / "filters.pdf", dir / "filters.json"}, &status);
    check("filters");
    for (const char* user : {"", "utente"}) {
        // After --encrypt qpdf takes the user password, the owner password and the key length in
        // bits, and "--" ends that group. With "utente", *user is 'u', so the file is
        // encrypted-user.pdf.
        Output({"qpdf", "--encrypt", user, "proprietario", "256", "--", dir / "seed.pdf",
                dir / (*user ? "encrypted-user.pdf" : "encrypted-empty.pdf")},
               &status);
        check("qpdf --encrypt");
    }
}

std::unique_ptr<peerkit::TempDir> PadesSuite::dir_;
std::unique_ptr<Identity> PadesSuite::id_;

void PadesSuite::SetUpTestSuite() {
    // The folder comes first because both the inputs and the identity live inside it, in separate
    // subfolders so that their file names cannot clash.
    dir_ = std::make_unique<peerkit::TempDir>();
    fs::create_directory(dir_->path() / "in");
    MakeInputs(dir_->path() / "in");
    fs::create_directory(dir_->path() / "id");
    id_ = std::make_unique<Identity>(dir_->path() / "id");
}

void PadesSuite::TearDownTestSuite() {
    // Undoes the setup in reverse: the identity refers to files inside the folder, so it goes
    // before the folder does.
    id_.reset();
    dir_.reset();
}

fs::path PadesSuite::in(const std::string& name) {
    // Usable only between SetUpTestSuite and TearDownTestSuite, because outside them dir_ is null.
    return dir_->path() / "in" / name;
}

const Identity& PadesSuite::id() {
    return *id_;
}

// Builds the chain step by step, each command reading files that earlier ones wrote: keys,
// self-signed CA, signer request, signer certificate, PKCS#12 bundle, NSS database. Changing the
// order breaks the later commands.
Identity::Identity(const fs::path& dir) : dir_(dir) {
    int status = 0;
    // gtest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so this void lambda gives them one.
    auto run = [&](std::vector<std::string> argv) {
        Output(argv, &status);
        ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
    };
    auto file = [&](const char* name) { return (dir_ / name).string(); };
    for (const char* key : {"ca.key", "signer.key"})
        run({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
             "rsa_keygen_bits:2048", "-out", file(key)});
    run({"openssl", "req", "-x509", "-new", "-key", file("ca.key"), "-out", file("ca.pem"), "-subj",
         "/CN=Autorita di prova", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-new", "-key", file("signer.key"), "-out", file("signer.csr"), "-subj",
         "/CN=Mario Rossi"});
    // The extensions go in by file because `openssl x509 -req` does not copy them from the request
    // by default. They make the signer an end-entity certificate whose key may be used for
    // signatures.
    peerkit::writeFile(dir_ / "signer.ext",
                       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,"
                       "nonRepudiation\n");
    run({"openssl", "x509", "-req", "-in", file("signer.csr"), "-CA", file("ca.pem"), "-CAkey",
         file("ca.key"), "-CAcreateserial", "-out", file("signer.pem"), "-days", "30", "-extfile",
         file("signer.ext")});
    // NSS takes in a private key through PKCS#12. The -name given here becomes the nickname that
    // PopplerSign passes as -nick, and the password must match the -W of pk12util below.
    run({"openssl", "pkcs12", "-export", "-in", file("signer.pem"), "-inkey", file("signer.key"),
         "-out", file("signer.p12"), "-passout", "pass:prova", "-name", "signer"});
    // certutil -N creates its database in a folder that must already exist.
    fs::create_directory(dir_ / "nss");
    run({"certutil", "-N", "-d", nss(), "--empty-password"});
    // The three trust fields cover TLS, e-mail and code signing; C marks the certificate as a
    // trusted CA in each.
    run({"certutil", "-A", "-n", "ca", "-t", "CT,C,C", "-i", file("ca.pem"), "-d", nss()});
    run({"pk12util", "-i", file("signer.p12"), "-d", nss(), "-W", "prova"});
}

// -binary keeps openssl from converting line ends, which would change the digest of a PDF's bytes.
// Without -nodetach the content stays out of the signature.
void Identity::Sign(const fs::path& in, const fs::path& out, bool attributes) const {
    std::vector<std::string> argv = {"openssl",  "cms",
                                     "-sign",    "-binary",
                                     "-md",      "sha256",
                                     "-outform", "DER",
                                     "-signer",  dir_ / "signer.pem",
                                     "-inkey",   dir_ / "signer.key",
                                     "-in",      in,
                                     "-out",     out};
    // With -noattr the signature covers the content digest directly instead of a set of signed
    // attributes that contains it.
    if (!attributes)
        argv.push_back("-noattr");
    int status;
    Output(argv, &status);
    ASSERT_EQ(status, 0) << "openssl cms -sign";
}

// The signer has to chain to the test CA, so a false result can mean a wrong digest, an untrusted
// signer or a file that could not be read.
bool Identity::Verifies(const fs::path& signature, const fs::path& content) const {
    int status;
    Output({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signature, "-content",
            content, "-CAfile", dir_ / "ca.pem", "-out", "/dev/null"},
           &status);
    return status == 0;
}

std::string Identity::Pdfsig(const fs::path& pdf) const {
    return Output({"pdfsig", "-nssdir", nss(), pdf});
}

bool Identity::PopplerSign(const fs::path& in, const fs::path& out) const {
    int status;
    Output({"pdfsig", "-nssdir", nss(), "-add-signature", "-nick", "signer", in, out}, &status);
    return status == 0;
}

// Trailing newlines go first, so that "note\n0\n" gives the line "0" and the code 0. Empty or
// non-numeric text makes std::stoi throw, which becomes 1000.
static int LastLine(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t start = text.rfind('\n');
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
    try {
        return std::stoi(line);
    } catch (const std::exception&) {
        return 1000;
    }
}

int Prepare(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {ToolPath(), "prepare"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status;
    int code = LastLine(Output(argv, &status, environment));
    // The exit status and the printed code must agree on success. A usage error exits with 2 and
    // prints no code, so it comes back as 1000 and still passes this check.
    EXPECT_EQ(status == 0, code == 0) << "exit status " << status << ", code " << code;
    return code;
}

int Finish(const fs::path& revised, const fs::path& signature, const fs::path& out) {
    int status;
    int code = LastLine(Output({ToolPath(), "finish", revised, signature, out}, &status));
    EXPECT_EQ(status == 0, code == 0) << "exit status " << status << ", code " << code;
    return code;
}

bool SignPdf(const Identity& id, const fs::path& in, const fs::path& out,
             const std::vector<std::string>& options, bool attributes) {
    // Appending to the whole name keeps the intermediate files of different outputs apart: a.pdf
    // gives a.pdf.revised, a.pdf.tosign and a.pdf.p7s.
    fs::path revised = out.string() + ".revised";
    fs::path tosign = out.string() + ".tosign";
    fs::path signature = out.string() + ".p7s";
    std::vector<std::string> args = {in, revised, tosign};
    // The options follow the three paths because the tool reads them from its fifth argument on.
    args.insert(args.end(), options.begin(), options.end());
    int code = Prepare(args);
    EXPECT_EQ(code, 0) << "prepare " << in;
    if (code)
        return false;
    id.Sign(tosign, signature, attributes);
    code = Finish(revised, signature, out);
    EXPECT_EQ(code, 0) << "finish " << in;
    return code == 0;
}

// Returns the first match, or null. The pointer goes into the fields vector, so it is valid only
// while this form exists and its fields are not changed.
const Field* Form::find(const std::string& name) const {
    for (const Field& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

Form ReadForm(const fs::path& pdf) {
    Form form;
    std::istringstream in(Inspect({"fields", pdf}));
    std::string line;
    while (std::getline(in, line)) {
        std::string kind = line.substr(0, line.find(' '));
        // Each line needs a space after its kind; on a line without one, substr throws
        // std::out_of_range.
        std::string rest = line.substr(kind.size() + 1);
        if (kind == "sigflags") {
            form.sigflags = rest;
        } else if (kind == "page") {
            // Drops the first word and keeps the object reference: "page 1 3 0 R" stores "3 0 R".
            form.pages.push_back(rest.substr(rest.find(' ') + 1));
        } else if (kind == "field") {
            std::vector<std::string> parts;
            std::istringstream fields(rest);
            std::string part;
            while (std::getline(fields, part, '|'))
                parts.push_back(part);
            // A field line has seven parts split by '|'. One with another count, such as a name
            // that itself contains '|', is skipped rather than read into the wrong members.
            if (parts.size() != 7)
                continue;
            Field f;
            f.name = parts[0];
            f.type = parts[1];
            f.flags = std::stoi(parts[2]);
            f.page = parts[3];
            std::istringstream rect(parts[4]);
            rect >> f.rect[0] >> f.rect[1] >> f.rect[2] >> f.rect[3];
            f.object = parts[5];
            f.page_number = std::stoi(parts[6]);
            form.fields.push_back(f);
        }
    }
    return form;
}

const Word* PageText::find(const std::string& text) const {
    for (const Word& w : words)
        if (w.text == text)
            return &w;
    return nullptr;
}

PageText ReadWords(const fs::path& pdf, int page) {
    PageText text;
    std::istringstream in(Inspect({"words", pdf, std::to_string(page)}));
    std::string kind;
    while (in >> kind) {
        if (kind == "page") {
            in >> text.width >> text.height;
        } else {
            Word w;
            in >> w.x0 >> w.y0 >> w.x1 >> w.y1;
            // Takes the single separator after y1, so getline stores the word without a leading
            // space but keeps spaces inside it.
            in.get();
            std::getline(in, w.text);
            text.words.push_back(w);
        }
    }
    return text;
}

std::string Sha256(const fs::path& file) {
    std::string out = Output({"openssl", "dgst", "-sha256", "-r", file});
    // With -r the digest comes first, then a space and the file name.
    return out.substr(0, out.find(' '));
}

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // directory_iterator gives entries in no particular order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace padestest
