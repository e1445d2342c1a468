// The service class that signs one PDF file as PAdES with the token: the PAdES layer writes the
// revision and the bytes to sign, SignUtilities signs them detached (optionally with a signature
// time-stamp) and the layer puts the signature in. Main thread only.
#pragma once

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
};
