// The service class that signs one PDF file as PAdES with the token: the PAdES layer writes the
// revision and the bytes to sign, SignUtilities signs them detached (optionally with a signature
// time-stamp) and the layer puts the signature in. Main thread only.
#pragma once

#include <QRectF>
#include <QString>

class CssmLayer;

class padesUtilities {
public:
    padesUtilities() = delete;

    // "OK", or the text to show. The signature is always visible, on the first page; x and y
    // below 0 place it by the layer's default rule. The user and password are used only when
    // marked; an empty reason, location or image is left out. Nothing the signing makes stays in
    // the temporary folder.
    static QString signPadesFile(const QString& input, const QString& output, const QString& pin,
                                 const QString& module, const QString& user,
                                 const QString& password, const QString& reason,
                                 const QString& location, const QString& image, double x, double y,
                                 bool marked, CssmLayer* cssm);
    static QString errorMessageFromErrorNum(int code);
    // The first page's visible box in page points (the crop box within the media box) and its
    // /Rotate (0, 90, 180 or 270); false when the file has no readable first page.
    // Why the layer cannot sign the file (encrypted, damaged, no first page, a locked signature
    // field), as the layer's text; empty when it can.
    static QString inputProblem(const QString& path);
    static bool firstPageGeometry(const QString& path, QRectF* box, int* rotation);
};
