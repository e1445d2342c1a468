/*
 * Runs the openssl command line to keep a small certificate authority in a folder of its own. The
 * constructor lays out the database files, the configuration and a self-signed CA certificate, and
 * issue, revoke and makeCrl then work from that configuration. Their shared state is the index
 * that `openssl ca` keeps on disk: issuing adds an entry, revoking marks it, and a CRL lists what
 * is marked at that moment. A test therefore issues first, revokes next and makes the CRL last.
 */
#include "TestPki.h"

#include "testing/peerkit/launcher.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace peerkit;

TestCa::TestCa(const TempDir& dir, const std::string& name, const std::string& crlBase,
               const std::string& caKeyUsage, const std::string& subject,
               const std::vector<std::string>& keyArgs)
    : folder(dir.file("ca-" + name)), name(name) {
    // `openssl ca` does not create its database: the newcerts folder, the index and the number
    // files must be there before the first issue.
    std::filesystem::create_directories(folder + "/newcerts");
    writeFile(folder + "/index.txt", "");
    // The serial is hexadecimal and `openssl ca` advances it: the first leaf gets 0A10, the next
    // 0A11.
    writeFile(folder + "/serial", "0A10\n");
    writeFile(folder + "/crlnumber", "01\n");
    caPem = folder + "/ca.pem";
    caKey = folder + "/ca.key";
    // openssl itself expands $dir, so only the folder, the CRL base and the name are filled in
    // here. With unique_subject = no, one CN can be issued repeatedly.
    writeFile(
        config(),
        "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = " + folder +
            "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
            "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\nserial = $dir/serial\n"
            "crlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_days = 30\n"
            "default_crl_days = 7\npolicy = policy_any\nunique_subject = no\n"
            "[policy_any]\ncommonName = supplied\n"
            "[leaf_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:" +
            crlBase + "/" + name + ".crl\n" +
            "[ocsp_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            "extendedKeyUsage = OCSPSigning\n"
            "[ocsp_noeku]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            "[crl_ext]\nauthorityKeyIdentifier = keyid\n"
            "[bare_ext]\nissuerAltName = email:ca@example.org\n"
            "[delta_ext]\nauthorityKeyIdentifier = keyid\n2.5.29.27 = critical,ASN1:INTEGER:1\n"
            "[critical_ext]\nauthorityKeyIdentifier = keyid\n"
            "1.2.3.4.5 = critical,ASN1:NULL\n"
            "[attribute_ext]\nauthorityKeyIdentifier = keyid\n"
            "issuingDistributionPoint = critical,@idp\n"
            "[idp]\nonlyAA = TRUE\n");
    std::vector<std::string> argv = {"openssl", "req", "-x509"};
    argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
    argv.insert(argv.end(),
                {"-nodes", "-keyout", caKey, "-out", caPem, "-days", "30", "-subj",
                 subject.empty() ? "/O=Nexa Test/CN=" + name : subject, "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=" + caKeyUsage,
                 "-addext", "crlDistributionPoints=URI:" + crlBase + "/" + name + ".crl"});
    runOk(argv);
}

std::string TestCa::issue(const std::string& cn, const std::string& section,
                          const std::vector<std::string>& options,
                          const std::vector<std::string>& keyArgs) {
    // The counter keeps repeated names apart: two calls for "a" on a new CA give a-0.pem and
    // a-1.pem, each with its own key.
    const std::string base = folder + "/" + cn + "-" + std::to_string(issued++);
    std::vector<std::string> request = {"openssl", "req", "-new"};
    request.insert(request.end(), keyArgs.begin(), keyArgs.end());
    request.insert(request.end(), {"-nodes", "-keyout", base + ".key", "-subj", "/CN=" + cn, "-out",
                                   base + ".csr"});
    runOk(request);
    // -batch answers the signing prompts, which would otherwise wait for input.
    std::vector<std::string> argv = {"openssl", "ca",          "-batch", "-config",
                                     config(),  "-extensions", section,  "-notext",
                                     "-in",     base + ".csr", "-out",   base + ".pem"};
    argv.insert(argv.end(), options.begin(), options.end());
    runOk(argv);
    return base + ".pem";
}

// This changes only the index; a CRL made earlier stays as it was until makeCrl runs again.
void TestCa::revoke(const std::string& leaf, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"openssl", "ca", "-config", config(), "-revoke", leaf};
    argv.insert(argv.end(), options.begin(), options.end());
    runOk(argv);
}

void TestCa::makeCrl(const std::string& path, const std::string& section,
                     const std::vector<std::string>& options) {
    // -gencrl writes PEM, so the CRL goes to <path>.pem first and is then converted to DER at the
    // path itself.
    std::vector<std::string> argv = {"openssl",  "ca",    "-config", config(),     "-gencrl",
                                     "-crlexts", section, "-out",    path + ".pem"};
    argv.insert(argv.end(), options.begin(), options.end());
    runOk(argv);
    runOk({"openssl", "crl", "-in", path + ".pem", "-outform", "DER", "-out", path});
}

bool listeningOnIpv6Any(int port) {
    std::ifstream table("/proc/net/tcp6");
    char local[16];
    // The kernel prints ports as four upper-case hex digits: 8080 becomes ":1F90 ". The colon and
    // the space keep the match to a whole port field; state 0A is a listening socket.
    std::snprintf(local, sizeof local, ":%04X ", port);
    for (std::string line; std::getline(table, line);)
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    // Reached when no line matched or the table could not be read.
    return listeningOn(port);
}
