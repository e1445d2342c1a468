// The main window: a frameless, translucent strip of large icons (the main strip) over a second
// strip of smaller icons (the icon menu) that unfolds while the pointer rests on main-strip views
// 3, 4 or 6. Its first slot opens documents, also dropped on it; the icon menu reaches the
// token's certificates, PIN panels, card information, encryption and decryption, a PDF viewer and
// the provider's web pages.
#pragma once

#include "OperazioneInCorso.h"

#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <array>
#include <functional>

class BackCustomView;
class SubMenuCustomView;

// What the program asks of the desktop: open a folder, a web page or a file in another program.
// Tests replace it with one that records the requests.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual bool openUrl(const QUrl& url);
    // Runs the command with the path as last argument, detached.
    virtual bool openWith(const QStringList& command, const QString& path);
    static DesktopServices& instance();
    // Replaces the services; nullptr restores the desktop's own.
    static void install(DesktopServices* services);
};

// One slot's image view: a named image, hover and clicks reported to its strip.
class SlotView : public QLabel {
public:
    SlotView(int slot, QWidget* strip);
    int slot() const { return number; }
    const QString& imageName() const { return name; }
    void setImageName(const QString& imageName);

    std::function<void(int)> entered;
    std::function<void(int)> exited;
    std::function<void(int)> clicked;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int number;
    QString name;
};

// The drop area: the main strip's first slot.
class DragImageView : public SlotView {
public:
    DragImageView(BackCustomView* strip);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    BackCustomView* strip;
};

class CustomWindow;

class BackCustomView : public QWidget {
public:
    BackCustomView(CustomWindow* window, SubMenuCustomView* menu, QWidget* parent);
    SlotView* slotView(int slot) const { return views[slot - 1]; }
    int lastSelected() const { return last; }
    bool isExpanded() const;

    void slotEntered(int slot);
    void slotExited(int slot);
    void slotClicked(int slot);
    void dragEntered();
    void dragExited();
    // Decrypts a .p7e beside itself after the overwrite question and the PIN; false when
    // cancelled or failed. The decrypted path in *target.
    bool decryptFile(const QString& path, QString* target);
    // Opens a document window for the file (after decryption for a .p7e); false when the file
    // could not be had.
    bool openPath(const QString& path);

private:
    void fold();
    std::array<SlotView*, 7> views{};
    CustomWindow* window;
    SubMenuCustomView* menu;
    int last = -1;
};

class SubMenuCustomView : public QWidget {
public:
    SubMenuCustomView(CustomWindow* window, QWidget* parent);
    SlotView* slotView(int slot) const { return views[slot - 1]; }
    int numOfIcon() const { return shown; }
    void setNumOfIcon(int menu);
    int lastSelected() const { return last; }

    void slotEntered(int slot);
    void slotExited(int slot);
    void slotClicked(int slot);

    void certificateList();
    void openPdf();
    void encryptFile();
    void decryptFile();
    void productPage(const QString& path);

private:
    template <class Panel>
    void runPanel();
    void cardInformation();
    std::array<SlotView*, 7> views{};
    CustomWindow* window;
    int shown = 0;
    int last = -1;
};

// The content view: draws the backgrounds and routes presses by the hit rules.
class GlobalView : public QWidget {
public:
    explicit GlobalView(CustomWindow* window);
    BackCustomView* mainStrip() const { return strip; }
    SubMenuCustomView* iconMenu() const { return menu; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BackCustomView* strip;
    SubMenuCustomView* menu;
};

class CustomWindow : public QWidget {
public:
    CustomWindow();
    GlobalView* globalView() const { return content; }
    bool isDraggable() const { return draggable; }
    QPushButton* blockwindowButton() const { return lockButton; }
    OperazioneInCorso& operazioneInCorso() { return busy; }

    void blockWindow();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    GlobalView* content;
    QPushButton* lockButton;
    OperazioneInCorso busy{this};
    QPoint mDragOffset;
    bool draggable = true;
    bool isInBackView = false;
};

// The question "File esistente" when the path exists; true to go on (no file, or "OK").
bool overwriteAllowed(QWidget* parent, const QString& path);

// The drawn image of a name: the project's own plain icons and backgrounds.
QPixmap imageNamed(const QString& name, QSize size);
