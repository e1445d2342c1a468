// The token's certificate list on softhsm2 (seeded by pkcs11-tool): the trust image of each row
// judged by the engine against the data folder's trusted CAs, as `openssl verify` judges it.
#include "AppTestSupport.h"
#include "CertsListWindowController.h"
#include "EngineWorker.h"
#include "SigningTestSupport.h"
#include "signing/SignUtilities.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QVariantMap>

#include <cstdlib>

namespace {

// Puts two certificates on a token, one issued by the test CA and one self-signed, and holds the
// image of each row against the exit status of openssl verify for the same bytes. The entries from
// showAllCertificates feed the window controller, and row N of the window is read beside entry N
// of that list. The environment is set before the application and the worker are made.
TEST(Certificates, TrustedAndSelfSignedRowsHaveTheirImages) {
    SigningToken token;
    // A signer under the test CA of openssl, and its key.
    TestPki pki;
    peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                    pki.f("mario.der")});
    token.writeKey("01", pki.f("mario.key"));
    token.writeCertificate("01", pki.f("mario.der"));
    // A self-signed certificate beside it.
    const std::string self = token.file("self");
    peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    self + ".key", "-subj", "/C=IT/O=Da sola/CN=Autofirmato", "-days", "30",
                    "-outform", "DER", "-out", self + ".der"});
    // Only the certificate is written under id 02; unlike id 01, which gets a key too, its key
    // stays in a file.
    token.writeCertificate("02", self + ".der");
    const std::string& data = pki.data;
    setenv("NEXA_DATA_DIR", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", token.file("config").c_str(), 1);
    setenv("TMPDIR", token.dir().path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv, so both live in the test's scope as
    // long as the application does.
    int argc = 1;
    char name[] = "SefiraX";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    EngineWorker worker;

    const QVariantList certs = SignUtilities::showAllCertificates(softhsmModule);
    ASSERT_EQ(certs.size(), 2) << (certs.isEmpty() ? "" : certs[0].toString().toStdString());
    CertsListWindowController window(certs);
    ASSERT_EQ(window.rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const QVariantMap entry = certs[row].toMap();
        const std::string der = entry.value("certificate").toByteArray().toStdString();
        peerkit::writeFile(token.file("row.der"), der);
        peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in", token.file("row.der"), "-out",
                        token.file("row.pem")});
        // The CA file holds the CA that signed Mario's certificate, so that one passes, while the
        // self-signed one has no issuer there and fails.
        const bool verifies =
            peerkit::run({"openssl", "verify", "-CAfile", pki.f("ca.pem"), token.file("row.pem")})
                .status == 0;
        EXPECT_EQ(window.rowImage(row), verifies ? "coccarda.png" : "certificate.png") << row;
        EXPECT_EQ(window.rowText(row), entry.value("subject").toString());
    }
    // The token's order of rows is not relied on, hence the sort. Exactly one image of each kind
    // must be present: without this, two rows that both failed in openssl would still satisfy the
    // loop.
    QStringList images = {window.rowImage(0), window.rowImage(1)};
    images.sort();
    EXPECT_EQ(images, (QStringList{"certificate.png", "coccarda.png"}));
}

}  // namespace
