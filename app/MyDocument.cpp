/*
 * Builds a document window, has its file examined in the background and shows the outcome. The
 * constructor creates the widgets and the toolbar and hands a job to the worker. finishLoading
 * receives the result, stores the signer entries and the path of the extracted content, picks a
 * preview page and sets which actions are on. The entries then feed the signer box and its arrows,
 * the content path the preview and the saving of the original. The widgets must exist before the
 * job is queued, because its callback writes to them.
 */
#include "MyDocument.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "EngineWorker.h"
#include "LocateSignPDF.h"
#include "ParametriMarcatura.h"
#include "SignersTableViewController.h"
#include "Utilities.h"
#include "signing/CssmLayer.h"
#include "signing/desktopSettings.h"

#include <openssl/crypto.h>

#include <QAction>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTextBrowser>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Text previews show this much of the file.
constexpr qint64 textPreviewLimit = 4 * 1024 * 1024;
// Images are decoded at most this large on a side.
constexpr int imageSideLimit = 8192;

// The values are indexes into tabView, so they must follow the order of the constructor's
// addWidget calls, or the open functions would show the wrong widget.
enum Page { PdfPage = 0, ImagePage = 1, TextPage = 2, ThumbnailPage = 3, HtmlPage = 4 };

struct ToolbarItem {
    const char* identifier;
    const char* label;
    const char* toolTip;
    QStyle::StandardPixmap icon;
};

// Each identifier becomes its action's object name, which setUpToolbar compares to choose a slot
// and updateEnabledItemsDisable to switch it off. Renaming one means changing those texts too, as
// no compile-time check ties them together.
const ToolbarItem toolbarItems[] = {
    {"sign", "Firma", "Firma un Documento", QStyle::SP_DialogApplyButton},
    {"mark", "Marca", "Marca un Documento", QStyle::SP_FileDialogDetailedView},
    {"signAndMark", "Firma e Marca", "Firma un Documento e lo Marca", QStyle::SP_DialogOkButton},
    {"signPDF", "Firma PDF", "Firma un PDF", QStyle::SP_DialogApplyButton},
    {"signAndMarkPDF", "Firma e Marca PDF", "Firma e Marca un PDF", QStyle::SP_DialogOkButton},
    {"saveOrigin", "Salva Originale", "Salva il Documento Originale", QStyle::SP_DialogSaveButton},
    {"availableMarks", "Marche Disponibili", "Visualizza le Marche Temporali disponibili",
     QStyle::SP_MessageBoxInformation},
};

// HTML shown as rich text: no script runs and nothing is fetched, local or remote.
class InertBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

const QStringList& MyDocument::toolbarIdentifiers() {
    static const QStringList identifiers = [] {
        QStringList list;
        for (const ToolbarItem& item : toolbarItems)
            list << QString::fromLatin1(item.identifier);
        return list;
    }();
    return identifiers;
}

MyDocument::MyDocument(const QString& path, QWidget* parent)
    : QMainWindow(parent),
      filePath(QFileInfo(path).absoluteFilePath()),
      kind(documentKind(path)),
      operazioneInCorso(this) {
    // close() also destroys the window, so an instance must come from new, as in openResult, and a
    // plain pointer to it must not be used after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("SCMyDocument"));
    setWindowTitle(QFileInfo(filePath).fileName());
    resize(900, 700);

    tabView = new QStackedWidget;
    tabView->setObjectName(QStringLiteral("tabView"));
    pdfDocument = new QPdfDocument(this);
    pdfView = new QPdfView;
    pdfView->setObjectName(QStringLiteral("pdfView"));
    pdfView->setDocument(pdfDocument);
    pdfView->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    pdfView->setPageMode(QPdfView::PageMode::MultiPage);
    imageView = new QLabel;
    imageView->setObjectName(QStringLiteral("imageView"));
    imageView->setAlignment(Qt::AlignCenter);
    auto* imageScroll = new QScrollArea;
    imageScroll->setWidget(imageView);
    imageScroll->setWidgetResizable(true);
    textView = new QPlainTextEdit;
    textView->setObjectName(QStringLiteral("textView"));
    textView->setReadOnly(true);
    qlImageView = new QLabel;
    qlImageView->setObjectName(QStringLiteral("qlImageView"));
    qlImageView->setAlignment(Qt::AlignCenter);
    webView = new InertBrowser;
    webView->setObjectName(QStringLiteral("webView"));
    webView->setOpenLinks(false);
    webView->setOpenExternalLinks(false);
    tabView->addWidget(pdfView);
    tabView->addWidget(imageScroll);
    tabView->addWidget(textView);
    tabView->addWidget(qlImageView);
    tabView->addWidget(webView);
    // This page is still empty, so it serves as a blank until finishLoading picks another, and it
    // stays in view when there is no content to preview.
    tabView->setCurrentIndex(ThumbnailPage);

    infoFirmatariBox = new QGroupBox(QStringLiteral("Firmatari"));
    infoFirmatariBox->setObjectName(QStringLiteral("infoFirmatariBox"));
    firmatarioCorrenteField = new QLabel;
    firmatarioCorrenteField->setObjectName(QStringLiteral("firmatarioCorrente"));
    firmatarioCorrenteField->setMinimumWidth(80);
    firmatarioCorrenteField->setAlignment(Qt::AlignCenter);
    firmatarioField = new QLabel;
    firmatarioField->setObjectName(QStringLiteral("firmatario"));
    firmaValidaField = new QLabel;
    firmaValidaField->setObjectName(QStringLiteral("firmaValida"));
    firmaValidaField->setTextInteractionFlags(Qt::TextSelectableByMouse);
    leftButton = new QPushButton(QStringLiteral("<"));
    leftButton->setObjectName(QStringLiteral("leftButton"));
    rightButton = new QPushButton(QStringLiteral(">"));
    rightButton->setObjectName(QStringLiteral("rightButton"));
    auto* details = new QPushButton(QStringLiteral("Dettaglio Verifica"));
    details->setObjectName(QStringLiteral("dettaglioVerifica"));
    connect(leftButton, &QPushButton::clicked, this, &MyDocument::goLeft);
    connect(rightButton, &QPushButton::clicked, this, &MyDocument::goRight);
    connect(details, &QPushButton::clicked, this, &MyDocument::dettaglioVerifica);
    auto* arrows = new QHBoxLayout;
    arrows->addWidget(leftButton);
    arrows->addWidget(firmatarioCorrenteField);
    arrows->addWidget(rightButton);
    arrows->addStretch();
    arrows->addWidget(details);
    auto* boxLayout = new QVBoxLayout(infoFirmatariBox);
    boxLayout->addLayout(arrows);
    boxLayout->addWidget(firmatarioField);
    boxLayout->addWidget(firmaValidaField);

    fileData = new QLabel;
    fileData->setObjectName(QStringLiteral("fileData"));
    nameOfFile = new QLabel;
    nameOfFile->setObjectName(QStringLiteral("nameOfFile"));
    nameOfFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* signerPane = new QWidget;
    auto* signerLayout = new QVBoxLayout(signerPane);
    signerLayout->addWidget(infoFirmatariBox);
    signerLayout->addWidget(nameOfFile);
    signerLayout->addWidget(fileData);

    splitView = new QSplitter(Qt::Vertical);
    splitView->setObjectName(QStringLiteral("splitView"));
    splitView->addWidget(tabView);
    splitView->addWidget(signerPane);
    splitView->setCollapsible(0, true);
    splitView->setCollapsible(1, false);
    setCentralWidget(splitView);

    setUpToolbar();
    auto* quickPreview = new QAction(QStringLiteral("Anteprima"), this);
    quickPreview->setObjectName(QStringLiteral("previewWithQl"));
    quickPreview->setShortcut(QKeySequence(Qt::Key_Space));
    connect(quickPreview, &QAction::triggered, this, &MyDocument::previewWithQl);
    addAction(quickPreview);
    const QFileInfo info(filePath);
    fileData->setText(QLocale().toString(info.lastModified(), QLocale::ShortFormat));
    nameOfFile->setText(filePath);
    updateEnabledItemsDisable({});
    disabledAfterLoading = {QStringLiteral("signAndMarkPDF"), QStringLiteral("signPDF")};

    // The job carries what the worker needs, so the window's members need not be read from there.
    // Without an AppDelegate, cssm and markUrl keep the defaults of DocumentJob.
    DocumentJob job;
    job.path = filePath;
    job.kind = kind;
    if (AppDelegate* app = AppDelegate::instance()) {
        job.cssm = app->cssm();
        job.markUrl = app->marcaturaUrl();
    }
    // The panel goes up before the job is queued, and finishLoading takes it down first thing. The
    // callback writes to widgets, so it has to arrive on the GUI thread.
    operazioneInCorso.run();
    EngineWorker::instance().run<DocumentResult>(
        this, job, [this](DocumentResult result) { finishLoading(std::move(result)); });
}

MyDocument::~MyDocument() {
    // A placement still open is cancelled without telling this window, which is going.
    if (locateSign) {
        disconnect(locateSign, nullptr, this, nullptr);
        delete locateSign;
    }
    // The PDF document may still hold a file open, and some systems refuse to delete an open file,
    // so it is closed before the folder goes. The empty check matters: QDir takes an empty path as
    // the current directory, which removeRecursively would then delete with all its contents.
    pdfDocument->close();
    if (!ownFolder.isEmpty())
        QDir(ownFolder).removeRecursively();
}

void MyDocument::setUpToolbar() {
    toolbar = addToolBar(QStringLiteral("Documento"));
    toolbar->setObjectName(QStringLiteral("DocumentToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    for (const ToolbarItem& item : toolbarItems) {
        auto* action =
            toolbar->addAction(style()->standardIcon(item.icon), QString::fromUtf8(item.label));
        action->setObjectName(QString::fromLatin1(item.identifier));
        action->setToolTip(QString::fromUtf8(item.toolTip));
        // A row added to toolbarItems without a branch here gets a button that does nothing when
        // clicked.
        const QString identifier = action->objectName();
        if (identifier == u"sign")
            connect(action, &QAction::triggered, this, &MyDocument::sign);
        else if (identifier == u"mark")
            connect(action, &QAction::triggered, this, &MyDocument::mark);
        else if (identifier == u"signAndMark")
            connect(action, &QAction::triggered, this, &MyDocument::signAndMark);
        else if (identifier == u"signPDF")
            connect(action, &QAction::triggered, this, &MyDocument::signPDF);
        else if (identifier == u"signAndMarkPDF")
            connect(action, &QAction::triggered, this, &MyDocument::signMarkPDF);
        else if (identifier == u"saveOrigin")
            connect(action, &QAction::triggered, this, &MyDocument::saveOrigin);
        else if (identifier == u"availableMarks")
            connect(action, &QAction::triggered, this, &MyDocument::verifyTemporalMark);
    }
}

// Sets the state of the whole toolbar: whatever is not listed is switched on. Passing just
// saveOrigin after a call that disabled signPDF enables signPDF again, so a call must name all the
// actions that are to be off.
void MyDocument::updateEnabledItemsDisable(const QStringList& identifiers) {
    for (QAction* action : toolbar->actions())
        action->setEnabled(!identifiers.contains(action->objectName()));
}

QString MyDocument::toolbarStates() const {
    QStringList states;
    for (const QAction* action : toolbar->actions())
        states << action->objectName() + QLatin1String(action->isEnabled() ? ":on" : ":off");
    return states.join(QLatin1Char(','));
}

// The kind found at construction decides what is previewed: ordinary files are shown themselves,
// while P7m, M7m and Any show the content extracted from them. For a P7m around a PDF, the inner
// PDF appears while the two PDF signing actions are off.
void MyDocument::finishLoading(DocumentResult result) {
    operazioneInCorso.stop();
    // From here on the window is responsible for this folder, and its destructor removes it.
    ownFolder = result.folder;
    contentPath = result.content;
    signedFile = showSigners(result.signers);
    if (!signedFile) {
        infoFirmatariBox->hide();
        resizeDocumentWindow(true);
    }
    switch (kind) {
    case DocumentKind::Pdf:
        openPDF(filePath);
        updateEnabledItemsDisable({QStringLiteral("saveOrigin")});
        break;
    case DocumentKind::Image:
    case DocumentKind::Text:
    case DocumentKind::Html:
    case DocumentKind::Other:
        preview(kind, filePath);
        updateEnabledItemsDisable(disabledAfterLoading);
        break;
    case DocumentKind::P7m:
        updateEnabledItemsDisable(disabledAfterLoading);
        previewContent();
        break;
    case DocumentKind::M7m:
        showTimeMark(result.mark);
        previewContent();
        break;
    case DocumentKind::Any:
        previewContent();
        break;
    }
    // Set before the signal, so that a slot calling isLoaded() already gets true.
    done = true;
    emit loaded();
}

bool MyDocument::showSigners(const QList<Entry>& list) {
    entries = list;
    if (entries.isEmpty())
        return false;
    infoFirmatariBox->show();
    resizeDocumentWindow(false);
    fillInfoFirmatariBox(0);
    return true;
}

// An error is shown and ends the matter, an unverified mark passes silently, and a verified one is
// announced and switches off the three envelope actions.
void MyDocument::showTimeMark(const TimeMarkResult& mark) {
    if (!mark.error.isEmpty()) {
        Alerts::critical(this, QStringLiteral("Errore"), mark.error);
        return;
    }
    if (!mark.verified)
        return;
    // The date counts seconds since 1970 and is shown in local time. The C locale keeps the day
    // name in English, and AP makes hh run from 01 to 12: in UTC, 0 reads "Thu 01/01/1970 12:00
    // AM".
    const QString when = QLocale::c().toString(QDateTime::fromSecsSinceEpoch(mark.date),
                                               QStringLiteral("ddd dd/MM/yyyy hh:mm AP"));
    Alerts::info(
        this, QStringLiteral("SefiraX"),
        QStringLiteral("Verifica temporale riuscita, \nData marcatura: %1\nSerial number: %2")
            .arg(when, mark.serial),
        QStringLiteral("Ok"));
    updateEnabledItemsDisable(
        {QStringLiteral("sign"), QStringLiteral("mark"), QStringLiteral("signAndMark")});
}

// The lower pane gets 140 pixels and the preview the rest, but at least 60: a height of 700 gives
// 560 and 140, a height of 150 asks for 60 and 140. When hiding, the 0 shrinks the lower pane to
// its minimum size, not to nothing, because the constructor made it non-collapsible.
void MyDocument::resizeDocumentWindow(bool hide) {
    const int total = splitView->height();
    if (hide)
        splitView->setSizes({total, 0});
    else
        splitView->setSizes({qMax(total - 140, 60), 140});
}

// Takes an index from 0 and shows it counted from 1, so index 0 of 3 reads "1 / 3". An index
// outside the list changes nothing, which also covers an empty list.
void MyDocument::fillInfoFirmatariBox(int index) {
    if (index < 0 || index >= entries.size())
        return;
    indexFirmatarioVisualizzato = index;
    const Entry& entry = entries.at(index);
    firmatarioCorrenteField->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(entries.size()));
    firmatarioField->setText(entry.value(QStringLiteral("Firmatario")));
    const QString serial =
        Utilities::hexToInt(Utilities::removeSpaces(entry.value(QStringLiteral("Serial Number"))));
    // The presence of this key, whatever its value, tells a signature from a time mark.
    if (entry.contains(QStringLiteral("Verifica Firma"))) {
        QString verdict = entry.value(QStringLiteral("Verifica Firma"));
        // For a file with a PDF extension the same verdict is worded as PAdES. The comparison is
        // exact, so this text has to change together with the code that writes the verdict into
        // the entry.
        if (verdict == u"Firma CAdES OK" && hasPdfExtension(filePath))
            verdict = QStringLiteral("Firma PAdES OK");
        firmaValidaField->setText(
            QStringLiteral("Verifica Firma: %1 S/N: %2").arg(verdict, serial));
    } else {
        firmaValidaField->setText(QStringLiteral("Verifica Marca: %1 S/N: %2")
                                      .arg(entry.value(QStringLiteral("Verifica Marca")), serial));
    }
    // A lone entry and the first one are settled here. For the other positions goLeft and goRight
    // set the arrows before calling, and on index 0 both places agree.
    if (entries.size() == 1) {
        leftButton->setEnabled(false);
        rightButton->setEnabled(false);
    } else if (index == 0) {
        leftButton->setEnabled(false);
        rightButton->setEnabled(true);
    }
}

void MyDocument::goLeft() {
    if (indexFirmatarioVisualizzato <= 0)
        return;
    const int index = indexFirmatarioVisualizzato - 1;
    leftButton->setEnabled(index != 0);
    rightButton->setEnabled(true);
    fillInfoFirmatariBox(index);
}

// With 3 entries, moving from index 1 to 2 turns the right arrow off, because 2 is the last index.
// The guard also holds for an empty list, where 0 + 1 >= 0 returns.
void MyDocument::goRight() {
    if (indexFirmatarioVisualizzato + 1 >= entries.size())
        return;
    const int index = indexFirmatarioVisualizzato + 1;
    leftButton->setEnabled(true);
    rightButton->setEnabled(index != entries.size() - 1);
    fillInfoFirmatariBox(index);
}

QString MyDocument::firmatarioCorrente() const {
    return firmatarioCorrenteField->text();
}

QString MyDocument::firmatario() const {
    return firmatarioField->text();
}

QString MyDocument::firmaValida() const {
    return firmaValidaField->text();
}

int MyDocument::currentPreviewPage() const {
    return tabView->currentIndex();
}

// Leaves the current page alone when there is no extracted content or its kind is Other, so such
// content gets no thumbnail.
void MyDocument::previewContent() {
    if (contentPath.isEmpty())
        return;
    const DocumentKind content = previewKind(contentPath);
    if (content != DocumentKind::Other)
        preview(content, contentPath);
}

void MyDocument::preview(DocumentKind previewed, const QString& path) {
    switch (previewed) {
    case DocumentKind::Pdf:
        openPDF(path);
        break;
    case DocumentKind::Image:
        openImage(path);
        break;
    case DocumentKind::Text:
        openText(path);
        break;
    case DocumentKind::Html:
        openHtml(path);
        break;
    default:
        openOther(path);
        break;
    }
}

void MyDocument::openPDF(const QString& path) {
    tabView->setCurrentIndex(PdfPage);
    pdfDocument->load(path.isEmpty() ? filePath : path);
}

void MyDocument::openImage(const QString& path) {
    tabView->setCurrentIndex(ImagePage);
    QImageReader reader(path);
    // An image of 16384 by 4096 is read at 8192 by 2048, keeping its proportions. When the size
    // cannot be told beforehand it is -1 by -1, neither comparison holds and the image is read
    // unscaled.
    const QSize size = reader.size();
    if (size.width() > imageSideLimit || size.height() > imageSideLimit)
        reader.setScaledSize(size.scaled(imageSideLimit, imageSideLimit, Qt::KeepAspectRatio));
    imageView->setPixmap(QPixmap::fromImage(reader.read()));
}

void MyDocument::openText(const QString& path) {
    tabView->setCurrentIndex(TextPage);
    QFile file(path);
    // If the file cannot be opened, the page stays blank. A cut at the limit may split a
    // multi-byte character, which fromUtf8 replaces instead of failing.
    if (file.open(QIODevice::ReadOnly))
        textView->setPlainText(QString::fromUtf8(file.read(textPreviewLimit)));
}

void MyDocument::openHtml(const QString& path) {
    tabView->setCurrentIndex(HtmlPage);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    webView->setHtml(QString::fromUtf8(file.read(textPreviewLimit)));
    // The text shrinks twice: zoomOut(1) takes a point off the widget's font, then the document
    // gets three quarters of that, so 10 points become 9 and then 6.75. This needs a font sized in
    // points, as pointSizeF gives -1 for one sized in pixels.
    webView->zoomOut(1);
    QFont font = webView->font();
    font.setPointSizeF(font.pointSizeF() * 0.75);
    webView->document()->setDefaultFont(font);
}

void MyDocument::openOther(const QString& path) {
    tabView->setCurrentIndex(ThumbnailPage);
    qlImageView->setPixmap(
        QPixmap::fromImage(Utilities::imageWithPreviewOfFileAtPath(path, QSize(100, 100), true)));
}

// Returns -1 for a directory, originNotCopied when there is no extracted content, and otherwise
// the service's own code. saveOrigin ends quietly on a negative code and shows a message for the
// others.
int MyDocument::saveOriginTo(const QString& destination) {
    if (QFileInfo(destination).isDir()) {
        qInfo("E' una directory...");
        return -1;
    }
    if (contentPath.isEmpty())
        return CssmLayer::originNotCopied;
    CssmLayer service;
    // The byte arrays from encodeName are temporaries that live until the end of this statement,
    // so the raw pointers hold for the call. Storing constData() in a variable first would leave
    // it dangling.
    return service.saveOriginAtPath(QFile::encodeName(destination).constData(),
                                    QFile::encodeName(contentPath).constData());
}

void MyDocument::saveOrigin() {
    const QString start = desktopSettings().value(QStringLiteral("SAVE_LOCATION")).toString();
    const QString proposed = QUrl(start).toLocalFile().isEmpty()
                                 ? contentName(filePath)
                                 : QDir(QUrl(start).toLocalFile()).filePath(contentName(filePath));
    const QString chosen =
        QFileDialog::getSaveFileName(this, QStringLiteral("Salva Originale"), proposed);
    if (chosen.isEmpty())
        return;
    const int code = saveOriginTo(chosen);
    if (code < 0)
        return;
    // The messages are keyed by the code as decimal text. The count check comes first because at()
    // throws for a missing key.
    const QString text =
        code == 0 ? QStringLiteral(
                        "Documento Originale correttamente salvato nella directory selezionata!")
                  : QString::fromStdString(CssmLayer::errorMessages().count(std::to_string(code))
                                               ? CssmLayer::errorMessages().at(std::to_string(code))
                                               : std::string());
    Alerts::info(this, QStringLiteral("SefiraX"), text, QStringLiteral("Ok"));
}

void MyDocument::previewWithQl() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(filePath));
}

void MyDocument::dettaglioVerifica() {
    auto* details = new SignersTableViewController(entries, filePath, this);
    details->show();
}

void MyDocument::verifyTemporalMark() {
    ParametriMarcatura panel(this);
    if (panel.run() != 1)
        return;
    const QString user = panel.usernameString();
    QString password = panel.passwordString();
    if (user.isEmpty() || password.isEmpty()) {
        Alerts::show(this, QMessageBox::Critical, QStringLiteral("SefiraX"),
                     QStringLiteral("Attenzione!\rE' necessario inserire Username e Password."),
                     {QStringLiteral("Ok")});
        return;
    }
    AppDelegate* app = AppDelegate::instance();
    if (!app)
        return;
    // A callable holding its own text, so the worker reads neither the window nor the panel, which
    // is a local of this method. cssm is a plain pointer and must outlive the job.
    struct Ask {
        CssmLayer* cssm;
        std::string url, user, password;
        QString operator()() {
            const std::string reply = cssm->verifyTemporalMark(url, user, password);
            OPENSSL_cleanse(password.data(), password.size());
            return QString::fromStdString(reply);
        }
    };
    Ask ask{app->cssm(), app->marcaturaUrl(), user.toStdString(), password.toStdString()};
    password.fill(QLatin1Char('\0'));
    operazioneInCorso.run();
    EngineWorker::instance().run<QString>(this, ask, [this](QString reply) {
        operazioneInCorso.stop();
        Alerts::info(this, QStringLiteral("Marche temporali"), reply, QStringLiteral("Ok"));
    });
}
