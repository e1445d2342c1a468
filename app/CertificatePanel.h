// The certificate panel of the program, titled "Pannello di Trust del certificato del firmatario":
// the fields of a DER certificate as OpenSSL prints them, and whether it verifies under a CA of the
// engine's trusted list.
#pragma once

#include <QByteArray>
#include <QString>

class QWidget;

struct CertificateDescription {
    bool valid = false;
    QString subject;  // RFC 2253
    QString issuer;
    QString serial;     // upper-case hex
    QString notBefore;  // as openssl x509 -dates prints them
    QString notAfter;
    QString fingerprint;  // SHA-256, upper-case pairs joined by ':'
};

CertificateDescription describeCertificate(const QByteArray& der);
// Whether the engine trusts the certificate's issuer; runs on the worker thread.
bool certificateTrusted(const QByteArray& der);
// Shows the panel for the certificate; the trust is asked of the worker first.
void showCertificatePanel(QWidget* parent, const QByteArray& der);

inline const char* certificatePanelTitle = "Pannello di Trust del certificato del firmatario";
