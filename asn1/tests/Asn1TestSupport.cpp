/*
 * Drives the openssl command line and turns its files and printed text into values that tests can
 * compare with their own decoding. A static object pins locale and time zone before main, so
 * printed texts are repeatable. The listing helpers match openssl's output line by line and skip
 * what doesn't fit. The CA keeps its whole state in one folder under fixed names: configuration,
 * database, serial and CRL number are rewritten or extended just before the openssl run that reads
 * them. Calls on one CA therefore depend on their order, and two of them must not overlap.
 */
#include "Asn1TestSupport.h"

#include "Time.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace peerkit;

namespace {

// Texts depend on the locale and the time zone: every test program of the folder runs under
// C.UTF-8 and Europe/Rome, set before any test starts.
struct PinnedTextEnvironment {
    // The order matters: setlocale with an empty name reads LC_ALL from the environment, and the
    // time zone set-up comes after TZ is in place. Swapped, both would pick up the settings of the
    // machine.
    PinnedTextEnvironment() {
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("TZ", "Europe/Rome", 1);
        std::setlocale(LC_ALL, "");
        Time::initTimeZone();
    }
} pinnedTextEnvironment;

}  // namespace

std::vector<Asn1Line> asn1parse(const std::string& derPath) {
    std::string out = runOk({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", derPath});
    // Groups are offset, depth, header length, content length, prim or cons, and text. "    4:d=1
    // hl=2 l=   3 prim:  OBJECT            :commonName" gives 4, 1, 2, 3, not constructed, "OBJECT
    // :commonName". An indefinite length is printed as l=inf, which doesn't match the digits, so
    // such an element is left out of the result.
    static const std::regex line(
        R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(.*)$)");
    std::vector<Asn1Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        std::string rest = m[6];
        // The -i option indents the text by depth; callers compare from its first letter. On an
        // empty text the search gives npos, and erasing from 0 is then harmless.
        rest.erase(0, rest.find_first_not_of(' '));
        lines.push_back({uint32_t(std::stoul(m[1])), std::stoi(m[2]), uint32_t(std::stoul(m[3])),
                         uint32_t(std::stoul(m[4])), m[5] == "cons", rest});
    }
    return lines;
}

// The line must come from a listing of these same bytes, because the range isn't checked here.
// Offset 4, header 2 and length 3 give the five bytes 4 to 8.
Bytes elementBytes(const Bytes& der, const Asn1Line& line) {
    return Bytes(der.begin() + line.offset,
                 der.begin() + line.offset + line.headerLength + line.length);
}

// Has openssl encode the identifier and list the result, then takes what follows the last colon,
// since the offset and "prim:" put colons earlier in the line. An identifier openssl has no name
// for comes back as its dotted text.
std::string opensslObjectName(const std::string& dotted) {
    std::string out = runOk({"openssl", "asn1parse", "-genstr", "OID:" + dotted});
    size_t colon = out.rfind(':');
    std::string name = out.substr(colon + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    return name;
}

std::vector<std::string> multilineValues(const std::string& output) {
    // "    organizationName          = Value + commonName = Other" for a multi-valued RDN.
    static const std::regex separator(R"( \+ (?=[A-Za-z0-9.]+ *= ))");
    std::vector<std::string> values;
    std::istringstream in(output);
    std::string line;
    // The first line is the "subject=" or "issuer=" heading, which holds no value.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // Index -1 yields the text between separators, not the separators. The lookahead leaves
        // the next attribute's name in its own piece, and a plus sign inside a value splits
        // nothing unless a name and an equals sign follow it.
        std::sregex_token_iterator piece(line.begin(), line.end(), separator, -1), end;
        for (; piece != end; ++piece) {
            std::string ava = *piece;
            // The first " = " ends the padded attribute name, so a later one stays part of the
            // value.
            size_t equals = ava.find(" = ");
            if (equals != std::string::npos)
                values.push_back(ava.substr(equals + 3));
        }
    }
    return values;
}

// openssl ca refuses to start without its database and serial files, so an empty index and a first
// serial are laid down here. The file names must stay the same as those in configPath. -nodes
// leaves the key unencrypted, so no later run stops to ask for a passphrase.
TestCa::TestCa(const TempDir& dir, const std::string& subject, int keyBits)
    : folder(dir.path()), certPem(dir.file("ca.pem")), keyPem(dir.file("ca.key")) {
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:" + std::to_string(keyBits), "-nodes",
           "-keyout", keyPem, "-subj", subject, "-days", "3650", "-out", certPem});
    writeFile(folder + "/index.txt", "");
    writeFile(folder + "/serial", "01\n");
}

// -utf8 makes openssl read the subject as UTF-8 instead of Latin-1, which a name with accented
// letters needs. Reusing a name overwrites the earlier key and request.
std::string TestCa::newRequest(const std::string& name, const std::string& subject) {
    std::string csr = folder + "/" + name + ".csr";
    runOk({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
           folder + "/" + name + ".key", "-utf8", "-subj", subject, "-out", csr});
    return csr;
}

// Signs without the CA's database, so index.txt gets no entry. The serial goes to -set_serial,
// which takes decimal or, with 0x in front, hex. When the section is empty, extensionConfig is
// ignored.
std::string TestCa::issue(const std::string& name, const std::string& subject,
                          const std::string& serial, const std::string& extensionConfig,
                          const std::string& section) {
    std::string csr = newRequest(name, subject);
    std::string pem = folder + "/" + name + ".pem";
    std::vector<std::string> args = {"openssl", "x509",  "-req",   "-in",  csr,
                                     "-CA",     certPem, "-CAkey", keyPem, "-set_serial",
                                     serial,    "-days", "365",    "-out", pem};
    if (!section.empty()) {
        writeFile(folder + "/" + name + ".ext", extensionConfig);
        args.insert(args.end(), {"-extfile", folder + "/" + name + ".ext", "-extensions", section});
    }
    runOk(args);
    return pem;
}

// Rewrites ca.cnf at each call, so the path is good for the next openssl run and not for keeping.
// The crlnumber line is left out when no number is wanted, because its presence makes openssl put
// a CRL number in the list. crlExtensions goes last since it opens a section of its own, and
// unique_subject = no allows several certificates for one subject.
std::string TestCa::configPath(bool withCrlNumber, const std::string& crlExtensions) const {
    std::string path = folder + "/ca.cnf";
    writeFile(path, "[ca]\ndefault_ca = own\n[own]\ndir = " + folder +
                        "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\n"
                        "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
                        "serial = $dir/serial\ndefault_md = sha256\ndefault_days = 365\n"
                        "default_crl_days = 30\npolicy = any\nunique_subject = no\n" +
                        (withCrlNumber ? "crlnumber = $dir/crlnumber\n" : "") +
                        "[any]\ncommonName = optional\n" + crlExtensions);
    return path;
}

std::string TestCa::signWithCa(const std::string& name, const std::string& subject,
                               const std::string& serialHex, const std::string& startDate,
                               const std::string& endDate, const std::string& extensionConfig,
                               const std::string& section) {
    std::string csr = newRequest(name, subject);
    std::string pem = folder + "/" + name + ".pem";
    // openssl ca takes the next serial from this file and advances it afterwards, so it is set
    // anew for this certificate.
    writeFile(folder + "/serial", serialHex + "\n");
    writeFile(folder + "/" + name + ".ext", extensionConfig);
    // The policy names just commonName, and openssl drops subject fields a policy doesn't list.
    // -preserveDN keeps them, in the order of the request: without it "/C=IT/O=Rossi
    // S.p.A./CN=Mario Rossi" would lose C and O. -batch answers the signing questions.
    runOk({"openssl",
           "ca",
           "-batch",
           "-config",
           configPath(false, ""),
           "-in",
           csr,
           "-out",
           pem,
           "-notext",
           "-preserveDN",
           "-utf8",
           "-startdate",
           startDate,
           "-enddate",
           endDate,
           "-extfile",
           folder + "/" + name + ".ext",
           "-extensions",
           section});
    return pem;
}

// openssl marks the certificate's row in index.txt as revoked, and first adds a row if there is
// none, so certificates from issue can be revoked too.
void TestCa::revoke(const std::string& certificatePem, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "openssl", "ca", "-batch", "-config", configPath(false, ""), "-revoke", certificatePem};
    args.insert(args.end(), extra.begin(), extra.end());
    runOk(args);
}

// Skips openssl, which would need a certificate and a run for each entry. The tab-separated fields
// are status, expiry, revocation date, serial, file name and subject. The stream closes on return,
// so the next openssl run sees the rows.
void TestCa::addRevokedSerials(uint64_t first, int count) {
    std::ofstream index(folder + "/index.txt", std::ios::app);
    char serial[40];
    for (int i = 0; i < count; ++i) {
        // Sixteen digits with leading zeros keep the digit count even, as openssl demands of a
        // database serial: 0x10 becomes 0000000000000010.
        std::snprintf(serial, sizeof serial, "%016llX", (unsigned long long)(first + uint64_t(i)));
        index << "R\t351231235959Z\t240301120000Z\t" << serial << "\tunknown\t/CN=entry\n";
    }
}

Bytes TestCa::crl(const std::string& crlNumber, const std::string& crlExtensions,
                  const std::vector<std::string>& extra) {
    bool numbered = !crlNumber.empty();
    if (numbered)
        writeFile(folder + "/crlnumber", crlNumber + "\n");
    std::vector<std::string> args = {"openssl", "ca",
                                     "-batch",  "-gencrl",
                                     "-config", configPath(numbered, crlExtensions),
                                     "-out",    folder + "/crl.pem"};
    // The name is fixed, so the given text must contain a [crl_ext] section.
    if (!crlExtensions.empty())
        args.insert(args.end(), {"-crlexts", "crl_ext"});
    args.insert(args.end(), extra.begin(), extra.end());
    runOk(args);
    // openssl ca writes PEM, hence a second run to get DER. Both files are overwritten by the next
    // call.
    runOk({"openssl", "crl", "-in", folder + "/crl.pem", "-outform", "DER", "-out",
           folder + "/crl.der"});
    return readFile(folder + "/crl.der");
}
