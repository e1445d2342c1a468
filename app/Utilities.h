// Small shared pieces of the desktop program: its folder, web addresses, hyperlink text, the
// clean-up and decimal form of certificate serial numbers, and file thumbnails.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QTextBrowser;

namespace Utilities {

// The folder that holds the program's executable.
QString getMyPath();
// Opens the address with the user's default handler; nothing for an invalid address.
bool launchFirefoxWIthURL(const QString& url);
// The whole content of the view becomes a link to the address with the given text.
void setHyperlinkWithTextView(QTextBrowser* view, const QString& url, const QString& name);
// Rich text of a blue, underlined link over the whole text.
QString hyperlinkFromString(const QString& text, const QString& url);
// Every line feed and every apostrophe removed.
QString removeSpaces(const QString& text);
// The leading hexadecimal digits (after white space and an optional "0x") as an exact unsigned
// decimal number of any length; "0" without digits.
QString hexToInt(const QString& text);
// A picture of the file at the size: the first page of a PDF, an image, else the file type's
// icon. A null image only without a path.
QImage imageWithPreviewOfFileAtPath(const QString& path, const QSize& size, bool asIcon);
// Overwrites a secret's characters (its own copy) and empties it.
void wipe(QString& secret);

}  // namespace Utilities
