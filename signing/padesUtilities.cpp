/*
 * Signs a PDF by driving the rvpades layer and SignUtilities in turn. The input is checked first,
 * then a request is filled with the paths and the appearance; prepare leaves the bytes to sign in
 * a temporary file, SignUtilities writes the detached signature beside it, and finish builds the
 * output from both. These steps hand their data over through the files named by WorkFiles, so they
 * must run in this order while that object lives. Failures come back as text to show, success as
 * "OK".
 */
#include "padesUtilities.h"

#include "SignUtilities.h"
#include "serviceFolders.h"

#include "rvpades.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>

namespace {

constexpr const char* keyNotActive =
    "\u00c8 necessario attivare la Smart Card/Drovanex per poter firmare!";

struct RequestFree {
    void operator()(rv_pades_request* r) const { rv_pades_request_free(r); }
};
using Request = std::unique_ptr<rv_pades_request, RequestFree>;

// The files of one signing in the temporary folder, removed on every way out.
struct WorkFiles {
    explicit WorkFiles(const QString& input) {
        // The folder and the file name are simply joined, so the folder's text has to end in a
        // separator. An input /docs/a.pdf gives a.pdf.tosign, a.pdf.revised and a.pdf.tosign.p7s.
        const QString base =
            QString::fromStdString(serviceTemporaryFolder()) + QFileInfo(input).fileName();
        toSign = base + ".tosign";
        revised = base + ".revised";
        signature = toSign + ".p7s";
    }
    // A copy would remove the same files when destroyed, while the signing still needs them.
    WorkFiles(const WorkFiles&) = delete;
    WorkFiles& operator=(const WorkFiles&) = delete;
    ~WorkFiles() {
        // A path that was not created yet makes remove return false, which is ignored, so an early
        // return needs no special case.
        for (const QString& path : {toSign, revised, signature})
            QFile::remove(path);
    }
    QString toSign, revised, signature;
};

QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

QByteArray pathOf(const QString& path) {
    // File names go to the layer in the encoding Qt uses for the file system, unlike the visible
    // texts, which go as UTF-8.
    return QFile::encodeName(path);
}

void fillRequest(rv_pades_request* r, const QString& name, const QString& reason,
                 const QString& location, double x, double y, const WorkFiles& files,
                 const QString& output, const QString& image) {
    rv_pades_request_set_signer_name(r, utf8(name).constData());
    if (!reason.isEmpty())
        rv_pades_request_set_reason(r, utf8(reason).constData());
    if (!location.isEmpty())
        rv_pades_request_set_location(r, utf8(location).constData());
    rv_pades_request_set_position(r, x, y);
    rv_pades_request_set_revised_path(r, pathOf(files.revised).constData());
    rv_pades_request_set_tosign_path(r, pathOf(files.toSign).constData());
    rv_pades_request_set_output_path(r, pathOf(output).constData());
    rv_pades_request_set_signature_path(r, pathOf(files.signature).constData());
    if (!image.isEmpty())
        rv_pades_request_set_image_path(r, pathOf(image).constData());
    // Pages count from 0, so this is the page whose geometry inputProblem has checked.
    rv_pades_request_set_page(r, 0);
    rv_pades_request_set_visible(r, 1);
}

}  // namespace

QString padesUtilities::errorMessageFromErrorNum(int code) {
    char text[256] = {};
    rv_pades_get_error_message(code, text, sizeof text);
    return QString::fromUtf8(text);
}

QString padesUtilities::inputProblem(const QString& path) {
    const QByteArray in = pathOf(path);
    // An encrypted input needs a password the signing cannot give: refused before any work. A
    // locked signature field does not stop a new signature.
    if (rv_pades_check_protection(in.constData()) == 0)
        return errorMessageFromErrorNum(RV_PADES_ERR_PROTECTED);
    if (const int locked = rv_pades_check_sign_lock(in.constData()); locked < 0)
        return errorMessageFromErrorNum(locked);
    double box[4] = {};
    int rotation = 0;
    // The box and rotation are not used here; the call shows whether the first page can be read.
    if (const int code = rv_pades_get_page_geometry(in.constData(), 0, box, &rotation); code < 0)
        return errorMessageFromErrorNum(code);
    return {};
}

bool padesUtilities::firstPageGeometry(const QString& path, QRectF* box, int* rotation) {
    double corners[4] = {};
    if (rv_pades_get_page_geometry(pathOf(path).constData(), 0, corners, rotation) != 0)
        return false;
    *box = QRectF(QPointF(corners[0], corners[1]), QPointF(corners[2], corners[3])).normalized();
    // normalized accepts the corners in either order: (595, 842) and (0, 0) give a box from (0, 0)
    // to (595, 842). A box without width or height counts as a failure, although *box has been set
    // by then.
    return !box->isEmpty();
}

QString padesUtilities::signPadesFile(const QString& input, const QString& output,
                                      const QString& pin, const QString& module,
                                      const QString& user, const QString& password,
                                      const QString& reason, const QString& location,
                                      const QString& image, double x, double y, bool marked,
                                      CssmLayer* cssm) {
    if (const QString problem = inputProblem(input); !problem.isEmpty())
        return problem;
    const QByteArray in = pathOf(input);
    Request request(rv_pades_request_new());
    if (!request)
        return "Errore nella creazione del contesto per la libreria rvpades.";
    // Tested before WorkFiles is built, because an empty folder would turn its paths into names
    // relative to the current directory.
    if (serviceTemporaryFolder().empty())
        return errorMessageFromErrorNum(RV_PADES_ERR_FILE);
    // Lives to the end of the function, so each return below removes the temporary files, and
    // finish still finds them.
    const WorkFiles files(input);
    rv_pades_request_set_input_path(request.get(), in.constData());
    rv_pades_request_set_clean(request.get(), 0);
    const QString name = SignUtilities::certName(module);
    fprintf(stderr, "SIGNER PER PADES: %s\n", name.toUtf8().constData());
    // certName reports a failure inside the name it returns, so the prefix has to be checked
    // before the text is used as the signer's name.
    if (name.startsWith("Errore:"))
        return name;
    fillRequest(request.get(), name, reason, location, x, y, files, output, image);
    if (const int code = rv_pades_prepare(request.get()); code < 0)
        return errorMessageFromErrorNum(code);
    // Both calls read files.toSign, write files.signature and give 0 on success, so the code below
    // does not depend on which one ran. The user, password and cssm matter to the marked one
    // alone.
    const int signedResult =
        marked ? SignUtilities::firmaMarcaturaTemporaleFile(files.toSign, files.signature, user,
                                                            password, pin, module, cssm, true)
               : SignUtilities::signFileDetached(files.toSign, files.signature, pin, module, false);
    if (signedResult != 0) {
        // This PKCS#11 error gets a message telling the user to activate the key; other errors are
        // shown by their own description.
        if (SignUtilities::lastErrDesc() == "CKR_KEY_FUNCTION_NOT_PERMITTED")
            return QString::fromUtf8(keyNotActive);
        return "ERRORE: " + SignUtilities::lastErrDesc();
    }
    if (const int code = rv_pades_finish(request.get()); code < 0)
        return errorMessageFromErrorNum(code);
    return "OK";
}
