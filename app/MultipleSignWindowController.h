// The batch window: signs a list of files, or the regular files of a folder, with one PIN entry,
// each as a CAdES envelope (".p7m", optionally time-stamped) or, for PDF files when asked, as a
// PAdES signature placed once for the whole batch on a sample page. Each file is one job of the
// worker; the GUI thread moves the progress bar and takes "Annulla", which stops after the file
// in work. At the end a result window lists the files signed and those that failed.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class LocateSignPDF;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;

// Whether a PAdES answer tells a refused PIN or an unreachable token: the batch must not go on
// spending the token's tries.
bool padesAnswerStopsBatch(const QString& answer);
// The regular files of a folder (after links), sorted by name, hidden ones included; not folders.
QStringList batchEntries(const QString& folder);

class MultipleSignWindowController : public QDialog {
    Q_OBJECT
public:
    explicit MultipleSignWindowController(QWidget* parent = nullptr);
    ~MultipleSignWindowController() override;

    void setFiles(const QStringList& paths);
    void setFolderName(const QString& folder);
    void setFolderDestinazione(const QString& folder);
    void setPades(bool on);

    void add();
    void remove();
    void removeAll();
    void scegliFolderdaFirmare();
    void scegliFolderDestinazione();
    void cancel();
    void sign();
    void signAndMark();

    bool running() const { return inWork; }
    const QStringList& files() const { return list; }
    QProgressBar* progressBar() const { return progress; }
    QTabWidget* tabView() const { return tabs; }
    QPushButton* aggiungiButton() const { return aggiungi; }
    // The placement window while it waits for its answer, else null.
    LocateSignPDF* placementWindow() const;
    // Path and outcome (0 signed, 1 failed) in processing order.
    const std::vector<std::pair<QString, int>>& results() const { return outcomes; }

signals:
    // The batch ended: finished with the result window, or stopped.
    void batchEnded(bool finished);
    // The progress bar's value moved (integer halves).
    void progressed(int value, int maximum);

private:
    struct Pin;
    void start(bool mark);
    void locateSign();
    void signGraphicallyPDF(const QVariantMap& placement);
    void signAllFiles();
    void startForAtIndex(int index);
    void advance();
    void fileDone(int index, bool ok, bool stop, const QString& message, const QString& title);
    void stopBatch();
    void finishBatch();
    void updatePadesBoxes();
    bool folderTab() const;
    bool padesOn() const;
    QString destination() const;
    void endRun();

    QTabWidget* tabs = nullptr;
    QListWidget* table = nullptr;
    QLineEdit* folderDaFirmare = nullptr;
    QLineEdit* folderDestinazione = nullptr;
    QCheckBox* checkForPades1 = nullptr;
    QCheckBox* checkForPades2 = nullptr;
    QPushButton* aggiungi = nullptr;
    QPushButton* rimuovi = nullptr;
    QPushButton* rimuoviTutti = nullptr;
    QPushButton* annulla = nullptr;
    QProgressBar* progress = nullptr;
    QPointer<LocateSignPDF> locateSignWindow;

    QStringList list;
    QStringList batch;
    std::vector<std::pair<QString, int>> outcomes;
    std::shared_ptr<Pin> pin;
    QVariantMap placement;
    bool markDocument = false;
    bool inWork = false;
    bool cancelled = false;
};

class MultipleSignResultWindowController : public QDialog {
public:
    MultipleSignResultWindowController(const std::vector<std::pair<QString, int>>& results,
                                       QWidget* parent = nullptr);
    const QStringList& resultsOK() const { return ok; }
    const QStringList& resultsKO() const { return ko; }

private:
    QStringList ok;
    QStringList ko;
};

// The batch entry of the program: an open panel for files or one folder; the batch window for the
// folder when the first item chosen is one, else for the files. Nothing when cancelled.
MultipleSignWindowController* multipleSigning(QWidget* parent);

// Runs the window's "Firma" batch ("Firma e Marca" when marked) to its end, the placement (PAdES)
// confirmed where it stands, while the verdict hook prints:
// "progress=<value>/<max>"
// ("%.1f", followed by the note's text when one is given) after each file, then "ok=" or "ko=" per
// file. True when the batch reached its result window.
bool runPrintedBatch(MultipleSignWindowController& window,
                     const std::function<QString()>& note = {}, bool marked = false);
