// The fixtures of the desktop program's tests: a test CA with two signers (nonRepudiation) made by
// openssl, a data folder whose trusted-CA list the engine's driver writes, envelopes signed by
// openssl, and SefiraX run through its verdict hook with a private configuration and temporary
// folder.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <map>
#include <string>
#include <vector>

struct TestPki {
    peerkit::TempDir dir;
    std::string data = dir.file("data");
    std::string config = dir.file("config");

    TestPki();
    std::string f(const std::string& name) const { return dir.file(name); }
    // A signer under the CA, with nonRepudiation; its certificate and key in dir.
    void makeSigner(const std::string& name, const std::string& subject);
    // An attached CAdES envelope of the input by the signer.
    void sign(const std::string& input, const std::string& output,
              const std::string& signer = "mario") const;
    // The certificate's serial in decimal (python3's int over openssl's hex).
    std::string decimalSerial(const std::string& signer) const;
    // The environment of a program of the desktop: data folder, configuration, temporary folder,
    // offscreen platform, and the sanitizer's suppressions of Qt's own allocations.
    std::vector<std::string> environment() const;
};

// SefiraX --print-verdict with the arguments.
peerkit::ProgramResult runVerdict(const TestPki& pki, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment = {});
// The values of "key=value" lines in order.
std::vector<std::string> values(const std::string& output, const std::string& key);
// The /Rect of a PDF's signature widget as whole numbers ("x1 y1 x2 y2"), read by qpdf.
std::string signatureWidgetRect(const std::string& pdf);
// A blank A4 page (595 x 842 points) made by PIL at the path.
void writeA4Pdf(const std::string& path);
// The text without its leading and trailing spaces and line breaks.
std::string trimmed(const std::string& text);
// Expects the driver's "label=", "model=" and "serialNum=" lines (the card report) to hold,
// trimmed, what pkcs11-tool -T reports as token label, token model and serial num.
void expectTokenReport(const std::string& driverOutput, const std::string& pkcs11ToolReport);
