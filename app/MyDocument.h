// A document window: the preview of the file, the toolbar of the signing and marking actions, and
// for signed files the box with the verification result of each signer. Opening verifies at once,
// on the worker thread, with the busy panel shown; the window stays responsive meanwhile.
#pragma once

#include "DocumentJob.h"
#include "OperazioneInCorso.h"
#include "Parser.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class LocateSignPDF;
class QAction;
class QGroupBox;
class QLabel;
class QPdfDocument;
class QPdfView;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QPlainTextEdit;
class QTextBrowser;
class QToolBar;

class MyDocument : public QMainWindow {
    Q_OBJECT
public:
    // Starts the opening; loaded() tells when it is over.
    explicit MyDocument(const QString& path, QWidget* parent = nullptr);
    ~MyDocument() override;

    static const QStringList& toolbarIdentifiers();

    const QString& path() const { return filePath; }
    bool isSigned() const { return signedFile; }
    bool isLoaded() const { return done; }
    const QList<Entry>& signers() const { return entries; }
    const QString& fileNameSource() const { return contentPath; }
    int shownIndex() const { return indexFirmatarioVisualizzato; }
    QString firmatarioCorrente() const;
    QString firmatario() const;
    QString firmaValida() const;
    int currentPreviewPage() const;

    void fillInfoFirmatariBox(int index);
    void goLeft();
    void goRight();
    void updateEnabledItemsDisable(const QStringList& identifiers);
    // The toolbar's states as "sign:on,mark:off,...".
    QString toolbarStates() const;
    // Copies the extracted content to the destination; the code of CssmLayer (0: done).
    int saveOriginTo(const QString& destination);

    void saveOrigin();
    void dettaglioVerifica();
    void verifyTemporalMark();
    // The quick preview: the file opened with the desktop's default handler.
    void previewWithQl();

    // The signing and marking actions of the toolbar. Each asks where to write, the notice, the
    // credentials and the PIN as needed, runs the services on the worker behind the busy panel and
    // on success opens the result in a new window (replacedBy) and closes this one.
    void sign();
    void signAndMark();
    void mark();
    void signPDF();
    void signMarkPDF();
    // The placement's answer: empty when cancelled.
    void signGraphicallyPDF(const QVariantMap& placement);
    // The placement window of the PDF signing under way, if any.
    LocateSignPDF* locateSignWindow() const;

signals:
    void loaded();
    // The window opened on a result, just before this one closes.
    void replacedBy(MyDocument* result);

private:
    enum class Envelope { Sign, SignAndMark, Mark };
    struct Outcome {
        int code = 0;
        QString description;
        QString answer;
        // The token's flags after a refused PIN.
        unsigned long flags = 0;
    };

    void setUpToolbar();
    bool isCrypted() const;
    QString resultPath(Envelope action, const QString& folder) const;
    QString chooseTarget(Envelope action);
    QString chooseSavePath(const QString& proposedName);
    bool askCredentials(QString* user, QString* password);
    void signEnvelope(Envelope action);
    void startPDF(bool marked);
    void runService(std::function<Outcome()> job, std::function<void(const Outcome&)> done);
    void envelopeDone(Envelope action, const Outcome& outcome);
    void padesDone(const Outcome& outcome);
    MyDocument* openResult(const QString& path);
    void finishLoading(DocumentResult result);
    bool showSigners(const QList<Entry>& list);
    void resizeDocumentWindow(bool hide);
    void previewContent();
    void showTimeMark(const TimeMarkResult& mark);
    void openPDF(const QString& path);
    void openImage(const QString& path);
    void openText(const QString& path);
    void openHtml(const QString& path);
    void openOther(const QString& path);
    void preview(DocumentKind kind, const QString& path);

    QString filePath;
    DocumentKind kind;
    QString ownFolder;
    QString contentPath;
    QList<Entry> entries;
    bool signedFile = false;
    bool done = false;
    int indexFirmatarioVisualizzato = 0;
    QStringList disabledAfterLoading;

    QToolBar* toolbar = nullptr;
    QSplitter* splitView = nullptr;
    QStackedWidget* tabView = nullptr;
    QPdfView* pdfView = nullptr;
    QPdfDocument* pdfDocument = nullptr;
    QLabel* imageView = nullptr;
    QPlainTextEdit* textView = nullptr;
    QLabel* qlImageView = nullptr;
    QTextBrowser* webView = nullptr;
    QGroupBox* infoFirmatariBox = nullptr;
    QLabel* firmatarioCorrenteField = nullptr;
    QLabel* firmatarioField = nullptr;
    QLabel* firmaValidaField = nullptr;
    QLabel* fileData = nullptr;
    QLabel* nameOfFile = nullptr;
    QPushButton* leftButton = nullptr;
    QPushButton* rightButton = nullptr;
    OperazioneInCorso operazioneInCorso;
    QString outputFile;
    bool isMarked = false;
    bool busy = false;
    QPointer<LocateSignPDF> locateSign;
};
