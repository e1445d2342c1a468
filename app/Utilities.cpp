/*
 * Keeps no state between calls, so the functions can be used in any order. Link text is built as
 * escaped HTML by one function and placed in a view by another. A thumbnail comes from the reader
 * that the file's suffix selects, falls back to the file type's icon, and ends centred on a canvas
 * of the requested size.
 */
#include "Utilities.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>
#include <QTextBrowser>
#include <QUrl>

#include <cctype>
#include <vector>

namespace Utilities {

QString getMyPath() {
    return QCoreApplication::applicationDirPath();
}

bool launchFirefoxWIthURL(const QString& url) {
    const QUrl address(url, QUrl::StrictMode);
    // Text such as "pagina.html" parses as a valid relative URL, so the scheme is tested
    // separately.
    if (!address.isValid() || address.scheme().isEmpty())
        return false;
    return QDesktopServices::openUrl(address);
}

QString hyperlinkFromString(const QString& text, const QString& url) {
    const QString address = QUrl(url).toString(QUrl::FullyEncoded);
    // One arg call fills both places without rescanning inserted text; chained calls would also
    // replace the "%2" inside an encoded "%2C" of the address.
    return QStringLiteral("<a href=\"%1\" style=\"color:blue; text-decoration:underline\">%2</a>")
        .arg(address.toHtmlEscaped(), text.toHtmlEscaped());
}

void setHyperlinkWithTextView(QTextBrowser* view, const QString& url, const QString& name) {
    // The view must not load the target itself and lose this text; a click still emits
    // anchorClicked.
    view->setOpenLinks(false);
    view->setHtml(hyperlinkFromString(name, url));
}

QString removeSpaces(const QString& text) {
    QString out = text;
    out.remove(QLatin1Char('\n'));
    out.remove(QLatin1Char('\''));
    return out;
}

QString hexToInt(const QString& text) {
    qsizetype at = 0;
    while (at < text.size() && text.at(at).isSpace())
        ++at;
    if (text.mid(at, 2).compare(QLatin1String("0x"), Qt::CaseInsensitive) == 0)
        at += 2;
    // Decimal digits, least significant first, multiplied by 16 and added to per hex digit.
    std::vector<int> decimal{0};
    for (; at < text.size(); ++at) {
        // toLatin1 gives 0 outside Latin-1, which ends the number like any other non-hexadecimal
        // character.
        const char c = text.at(at).toLatin1();
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            break;
        int carry = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
        // For "1F" the list is {1} after the first digit; then 1 * 16 + 15 = 31 leaves 1 and
        // carries 3, giving {1, 3}, read backwards as "31".
        for (int& d : decimal) {
            const int value = d * 16 + carry;
            d = value % 10;
            carry = value / 10;
        }
        for (; carry; carry /= 10)
            decimal.push_back(carry % 10);
    }
    QString out;
    for (auto it = decimal.rbegin(); it != decimal.rend(); ++it)
        out.append(QChar('0' + *it));
    return out;
}

namespace {

QImage pdfPage(const QString& path, const QSize& size) {
    QPdfDocument document;
    if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1)
        return {};
    const QSizeF page = document.pagePointSize(0);
    const QSize fitted = page.toSize().scaled(size, Qt::KeepAspectRatio);
    // A very flat page can round to a zero side, as 2000x10 into 100x100 does; the full size is
    // used then.
    return document.render(0, fitted.isEmpty() ? size : fitted);
}

QImage picture(const QString& path, const QSize& size) {
    QImageReader reader(path);
    const QSize original = reader.size();
    if (!reader.canRead() || original.isEmpty())
        return {};
    // The scaled size must be set before read, which decodes straight to it.
    reader.setScaledSize(original.scaled(size, Qt::KeepAspectRatio));
    return reader.read();
}

// The picture centred on a transparent canvas of exactly the size.
QImage framed(const QImage& picture, const QSize& size) {
    QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    if (!picture.isNull()) {
        // A picture that already fits, such as a small icon, is centred without being enlarged.
        const QImage fitted =
            picture.size().boundedTo(size) == picture.size()
                ? picture
                : picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&canvas);
        painter.drawImage((size.width() - fitted.width()) / 2,
                          (size.height() - fitted.height()) / 2, fitted);
    }
    return canvas;
}

}  // namespace

// The icon flag only asks for the picture framed as an icon; the content is previewed either way.
QImage imageWithPreviewOfFileAtPath(const QString& path, const QSize& size, bool) {
    if (path.isEmpty() || size.isEmpty())
        return {};
    const QString suffix = QFileInfo(path).suffix().toLower();
    QImage image = suffix == QLatin1String("pdf") ? pdfPage(path, size) : picture(path, size);
    if (image.isNull())
        image = QFileIconProvider().icon(QFileInfo(path)).pixmap(size).toImage();
    return framed(image, size);
}

void wipe(QString& secret) {
    // Other strings sharing these characters keep them; only this string's own buffer is
    // overwritten.
    secret.detach();
    secret.fill(QLatin1Char('\0'));
    secret.clear();
}

}  // namespace Utilities
