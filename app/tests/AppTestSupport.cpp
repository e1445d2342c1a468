/*
 * Builds a throwaway certificate authority, two signers and a data folder for signing tests, and
 * gives the helpers that run programs and read their output. The constructor's order matters: the
 * CA must exist before it can certify signers, and a signer before the seed envelope that the
 * driver receives together with the CA certificate. Programs started later find the same folders
 * through environment(), which runVerdict() passes on. values() and trimmed() then cut printed
 * reports down to comparable strings.
 */
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

TestPki::TestPki() {
    peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    f("ca.key"), "-subj", "/C=IT/O=Prova/CN=Prova CA", "-days", "30", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                    "basicConstraints=critical,CA:true", "-out", f("ca.pem")});
    // Both makeSigner calls read this file through -extfile, so it has to be written before them.
    peerkit::writeFile(f("signer.ext"), std::string("keyUsage=critical,nonRepudiation\n"));
    makeSigner("mario", "/C=IT/O=Prova/serialNumber=TINIT-RSSMRA80A01H501U/CN=Mario Rossi");
    makeSigner("anna", "/C=IT/O=Altra/CN=Anna Bianchi");
    peerkit::writeFile(f("seed.txt"), std::string("seme\n"));
    sign(f("seed.txt"), f("seed.txt.p7m"));
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(config);
    peerkit::runOk({NEXA_OSTREL_DRIVER, f("ca.pem"), data, f("seed.txt.p7m")});
}

void TestPki::makeSigner(const std::string& name, const std::string& subject) {
    peerkit::runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f(name + ".key"),
                    "-subj", subject, "-out", f(name + ".csr")});
    // -CAcreateserial makes the CA's serial file if there is none, so the first signer needs no
    // preparation.
    peerkit::runOk({"openssl", "x509", "-req", "-in", f(name + ".csr"), "-CA", f("ca.pem"),
                    "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "30", "-extfile",
                    f("signer.ext"), "-out", f(name + ".pem")});
}

void TestPki::sign(const std::string& input, const std::string& output,
                   const std::string& signer) const {
    // -nodetach puts the input inside the envelope and -binary keeps its line endings untouched,
    // so the extracted content can be compared byte for byte.
    peerkit::runOk({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-md", "sha256",
                    "-in", input, "-signer", f(signer + ".pem"), "-inkey", f(signer + ".key"),
                    "-outform", "DER", "-out", output});
}

std::string TestPki::decimalSerial(const std::string& signer) const {
    const std::string line =
        peerkit::runOk({"openssl", "x509", "-noout", "-serial", "-in", f(signer + ".pem")});
    const std::string hex = line.substr(line.find('=') + 1);
    // A serial can be longer than any built-in integer, hence Python; int() also ignores the line
    // break left after the digits. "serial=1F" gives "31".
    return peerkit::firstWord(
        peerkit::runOk({"python3", "-c", "import sys; print(int(sys.argv[1], 16))", hex}));
}

std::vector<std::string> TestPki::environment() const {
    return {"NEXA_DATA_DIR=" + data,
            "XDG_CONFIG_HOME=" + config,
            "XDG_RUNTIME_DIR=" + dir.path().string(),
            "TMPDIR=" + dir.path().string(),
            "QT_QPA_PLATFORM=offscreen",
            "LSAN_OPTIONS=suppressions=" NEXA_SOURCE_DIR "/app/tests/qt.supp"};
}

peerkit::ProgramResult runVerdict(const TestPki& pki, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {NEXA_SEFIRAX, "--print-verdict"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = pki.environment();
    env.insert(env.end(), environment.begin(), environment.end());
    return peerkit::run(argv, {}, env);
}

std::vector<std::string> values(const std::string& output, const std::string& key) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    // The key must start the line, so "xlabel=a" is no match for "label". Only the first "="
    // separates: "label=a=b" gives "a=b", and "label=" counts as an empty value.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            found.push_back(line.substr(key.size() + 1));
    return found;
}

std::string signatureWidgetRect(const std::string& pdf) {
    // qpdf's QDF form without object streams leaves each object as readable text ending in
    // "endobj". A PDF with no signature widget makes the [0] fail; print ends the result with a
    // line break, which callers must include when comparing.
    const char* const script =
        "import re, subprocess, sys\n"
        "qdf = subprocess.run(['qpdf', '--qdf', '--object-streams=disable', sys.argv[1], '-'],"
        " capture_output=True).stdout.decode('latin1')\n"
        "widget = [o for o in qdf.split('endobj') if '/Widget' in o and '/Sig' in o][0]\n"
        "rect = re.search(r'/Rect\\s*\\[([^\\]]*)\\]', widget).group(1).split()\n"
        "print(' '.join(str(round(float(v))) for v in rect))\n";
    return peerkit::runOk({"/usr/bin/python3", "-c", script, pdf});
}

void writeA4Pdf(const std::string& path) {
    // At 72 dots per inch one pixel is one point, so the image size is the page size.
    peerkit::runOk({"/usr/bin/python3", "-c",
                    "import sys; from PIL import Image; "
                    "Image.new('RGB', (595, 842), 'white').save(sys.argv[1], resolution=72)",
                    path});
}

std::string trimmed(const std::string& text) {
    // Text of blanks alone has no first character to keep and gives an empty string. For " ab \n"
    // first is 1 and the last kept position 2, so two characters remain.
    const auto first = text.find_first_not_of(" \n");
    return first == std::string::npos
               ? std::string()
               : text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

void expectTokenReport(const std::string& driverOutput, const std::string& pkcs11ToolReport) {
    for (const auto& [key, field] : {std::pair<std::string, std::string>{"label", "token label"},
                                     {"model", "token model"},
                                     {"serialNum", "serial num"}}) {
        const std::vector<std::string> printed = values(driverOutput, key);
        ASSERT_EQ(printed.size(), 1u) << driverOutput;
        const std::string value = trimmed(printed[0]);
        EXPECT_FALSE(value.empty()) << key;
        // Takes the first occurrence of the field, so with several tokens in the report the first
        // one listed is compared. PKCS#11 pads these fields with blanks, which is why both sides
        // are trimmed.
        const auto at = pkcs11ToolReport.find(field);
        ASSERT_NE(at, std::string::npos) << pkcs11ToolReport;
        const auto colon = pkcs11ToolReport.find(':', at);
        EXPECT_EQ(trimmed(pkcs11ToolReport.substr(colon + 1,
                                                  pkcs11ToolReport.find('\n', colon) - colon - 1)),
                  value)
            << key;
    }
}
