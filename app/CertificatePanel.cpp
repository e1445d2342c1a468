/*
 * Turns a DER certificate into readable text and shows it with the result of an issuer check.
 * showCertificatePanel decodes first, then has the worker run certificateTrusted, and builds the
 * dialog when the answer comes back. The description is captured by value, so it outlives the
 * call. The OpenSSL objects are held by unique_ptr with small deleters, which frees them on every
 * return path.
 */
#include "CertificatePanel.h"

#include "EngineWorker.h"
#include "signing/cvVerifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};

QString bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the length is
    // needed. fromUtf8 copies the bytes, and the BIO may be freed afterwards.
    const long length = BIO_get_mem_data(bio, &data);
    return QString::fromUtf8(data, length > 0 ? qsizetype(length) : 0);
}

QString nameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The RFC 2253 form lists the parts in reverse order: a name stored as C, O, CN reads
    // "CN=...,O=...,C=...".
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    return bioText(bio.get());
}

QString timeText(const ASN1_TIME* time) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    ASN1_TIME_print(bio.get(), time);
    return bioText(bio.get());
}

}  // namespace

CertificateDescription describeCertificate(const QByteArray& der) {
    CertificateDescription out;
    // d2i_X509 moves the pointer it is given past what it has read, so it gets this separate one
    // and not the array's.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &bytes, der.size()));
    // Data that can't be decoded gives a description with valid false and empty texts, so callers
    // must test valid first.
    if (!certificate)
        return out;
    out.valid = true;
    out.subject = nameText(X509_get_subject_name(certificate.get()));
    out.issuer = nameText(X509_get_issuer_name(certificate.get()));
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Written as hexadecimal digits in whole bytes: serial number 291 becomes "0123".
    i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(certificate.get()));
    out.serial = bioText(bio.get());
    out.notBefore = timeText(X509_get0_notBefore(certificate.get()));
    out.notAfter = timeText(X509_get0_notAfter(certificate.get()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) == 1) {
        QStringList pairs;
        // Each byte becomes two upper-case digits, padded with zero, so 10 gives "0A". The 32
        // bytes of SHA-256 make 95 characters with the colons. If the digest fails, the
        // fingerprint stays empty.
        for (unsigned int i = 0; i < length; ++i)
            pairs << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
        out.fingerprint = pairs.join(QLatin1Char(':'));
    }
    return out;
}

bool certificateTrusted(const QByteArray& der) {
    return cvVerifierIsTrustedIssuer(reinterpret_cast<const unsigned char*>(der.constData()),
                                     size_t(der.size())) != 0;
}

void showCertificatePanel(QWidget* parent, const QByteArray& der) {
    const CertificateDescription description = describeCertificate(der);
    // Undecodable data ends here without a message, and no job is queued.
    if (!description.valid)
        return;
    // The issuer check runs on the worker so that it does not hold up the window. The dialog is
    // built in the second function, as widgets belong to the GUI thread.
    EngineWorker::instance().run<bool>(
        parent, [der] { return certificateTrusted(der); },
        [parent, description](bool trusted) {
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("certificatePanel"));
            // show returns at once and nothing here keeps the pointer, so the dialog has to delete
            // itself when closed.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowTitle(QString::fromUtf8(certificatePanelTitle));
            auto* form = new QFormLayout;
            const auto row = [&](const char* label, const QString& value, const char* name) {
                auto* field = new QLabel(value);
                field->setObjectName(QString::fromLatin1(name));
                // Lets the user select and copy values such as the serial number or fingerprint.
                field->setTextInteractionFlags(Qt::TextSelectableByMouse);
                form->addRow(QString::fromUtf8(label), field);
            };
            row("Soggetto:", description.subject, "subject");
            row("Emittente:", description.issuer, "issuer");
            row("Numero di serie:", description.serial, "serial");
            row("Valido dal:", description.notBefore, "notBefore");
            row("Valido fino al:", description.notAfter, "notAfter");
            row("Impronta SHA-256:", description.fingerprint, "fingerprint");
            row("Attendibilità:",
                trusted ? QStringLiteral("Certificato emesso da una CA attendibile")
                        : QStringLiteral("Certificato non emesso da una CA attendibile"),
                "trust");
            auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
            QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
            auto* layout = new QVBoxLayout(dialog);
            layout->addLayout(form);
            layout->addWidget(buttons);
            // The modality has to be set before show, since changing it on a visible window has no
            // effect until it is hidden and shown again.
            dialog->setWindowModality(Qt::WindowModal);
            dialog->show();
        });
}
