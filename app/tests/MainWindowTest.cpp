// The main window in process and offscreen: its hit, drag and hover rules as tables, dragging,
// the icon menu unfolding and its clicks, and the drop area decrypting and opening files; the
// envelopes made and opened by openssl for softhsm2's encryption certificate.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "InProcessApp.h"
#include "MainWindow.h"
#include "MainWindowGeometry.h"
#include "MyDocument.h"
#include "SigningTestSupport.h"
#include "signing/desktopSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <filesystem>

namespace {

namespace geometry = MainWindowGeometry;

// Coordinates are those of the drawing, where y grows upwards. Between x 70 and 720 and y 10 and
// 140 a press belongs to the icons, limits included: (70,10) and (720,140) do not drag, while x
// 69.9 and 720.1 do. Between those x limits y 9.9 and 140.1 drag but y 0 and below do not, whereas
// at x 30 even y -3 drags.
TEST(MainWindowRules, DragBandLimitsAreIncluded) {
    struct Case {
        double x, y;
        bool drags;
    };
    for (const Case& c :
         {Case{100, 50, false}, Case{100, 145, true}, Case{40, 50, true}, Case{70, 10, false},
          Case{720, 140, false}, Case{69.9, 50, true}, Case{720.1, 50, true}, Case{100, 9.9, true},
          Case{100, 140.1, true}, Case{100, 0, false}, Case{100, -3, false}, Case{30, -3, true}})
        EXPECT_EQ(geometry::dragStarts({c.x, c.y}), c.drags) << c.x << "," << c.y;
}

// The state of the window comes in as three flags, so the rule is checked without building one.
// The button flag wins over the rest, even where the menu flag would give Menu. With only the menu
// flag set, x 70 to 720 and y 10 to 140 give Menu, corners included, and the points tried just
// outside give Frame, yet (300,200) is View again.
TEST(MainWindowRules, HitTestGivesButtonsThenTheMenuBandThenTheFrame) {
    using Hit = geometry::Hit;
    struct Case {
        double x, y;
        bool button, menu, tag1000;
        Hit hit;
    };
    // The rows without the menu flag show the plain view: (100,50) is View, and tag1000 alone
    // turns the same point into Frame. Upwards, y 150 is still View while 155 is Frame; at y 200
    // the points x 69 and 721 fall just outside the sides.
    for (const Case& c : {
             Case{100, 50, true, true, false, Hit::Button},
             Case{100, 50, false, true, false, Hit::Menu},
             Case{70, 10, false, true, false, Hit::Menu},
             Case{720, 140, false, true, false, Hit::Menu},
             Case{40, 50, false, true, false, Hit::Frame},
             Case{100, 145, false, true, false, Hit::Frame},
             Case{100, 5, false, true, false, Hit::Frame},
             Case{100, 50, false, false, false, Hit::View},
             Case{100, 50, false, false, true, Hit::Frame},
             Case{100, 155, false, false, false, Hit::Frame},
             Case{100, 150, false, false, false, Hit::View},
             Case{100, 291, false, false, false, Hit::Frame},
             Case{69, 200, false, false, false, Hit::Frame},
             Case{721, 200, false, false, false, Hit::Frame},
             Case{300, 200, false, true, false, Hit::View},
         })
        EXPECT_EQ(geometry::hitTest({c.x, c.y}, c.button, c.menu, c.tag1000), c.hit)
            << c.x << "," << c.y;
}

TEST(MainWindowRules, SlotsHoverAndImageNames) {
    // Slots are numbered from 1, and 7 is the last with a place. Number 8 gives a null rectangle,
    // so callers must expect one for a slot that does not exist.
    EXPECT_EQ(geometry::slotRect(1), QRectF(71, 10, 90, 130));
    EXPECT_EQ(geometry::slotRect(7), QRectF(626, 10, 90, 130));
    EXPECT_TRUE(geometry::slotRect(8).isNull());
    EXPECT_FALSE(geometry::tracked(7));
    // Widget y runs down and drawing y runs up, so y is flipped by the height: 290 - 240 = 50,
    // with x unchanged.
    EXPECT_EQ(geometry::toDrawing({100, 240}, 290), QPointF(100, 50));
    // The first argument is the menu, the second the slot in it. Slots 1 to 4 react in menu 3 and
    // are dead in menu 6, slot 5 reacts in menus 4 and 6, and slot 6 in menu 6 but not in 3 or 4.
    for (int slot = 1; slot <= 4; ++slot) {
        EXPECT_TRUE(geometry::menuSlotReacts(3, slot));
        EXPECT_FALSE(geometry::menuSlotReacts(6, slot));
    }
    EXPECT_TRUE(geometry::menuSlotReacts(6, 5));
    EXPECT_TRUE(geometry::menuSlotReacts(4, 5));
    EXPECT_TRUE(geometry::menuSlotReacts(6, 6));
    EXPECT_FALSE(geometry::menuSlotReacts(3, 6));
    EXPECT_FALSE(geometry::menuSlotReacts(4, 6));
    // Walks the three menus over their seven slots and keeps the non-empty names, so the list
    // fails both on a missing image and on one that turns up in a slot meant to be blank.
    QStringList images;
    for (int menu : {3, 4, 6})
        for (int slot = 1; slot <= 7; ++slot)
            if (!geometry::menuImage(menu, slot).isEmpty())
                images << geometry::menuImage(menu, slot);
    EXPECT_EQ(images, (QStringList{"3_1", "3_2", "3_3", "3_5", "4_2", "4_3", "4_4", "6_5", "6_6"}));
    // The highlighted form is the name with a final B. Both conversions can be repeated without
    // harm: a name already ending in B gets no second one, and a plain name loses nothing.
    EXPECT_EQ(geometry::highlightedForm("4_2"), "4_2B");
    EXPECT_EQ(geometry::highlightedForm("sefiraB"), "sefiraB");
    EXPECT_EQ(geometry::plainForm("4_2B"), "4_2");
    EXPECT_EQ(geometry::plainForm("4_2"), "4_2");
    // False when the first argument is -1 or when both are equal; two different slots, in either
    // direction, give true.
    EXPECT_FALSE(geometry::restoresLast(-1, 3));
    EXPECT_FALSE(geometry::restoresLast(3, 3));
    EXPECT_TRUE(geometry::restoresLast(1, 3));
    EXPECT_FALSE(geometry::restoresLast(1, 1));
    EXPECT_TRUE(geometry::restoresLast(2, 1));
    // Slot 5 has no menu, which is told by 0. The hover test relies on this when it folds menu 4
    // by moving to slot 5.
    EXPECT_EQ(geometry::menuOfMainSlot(4), 4);
    EXPECT_EQ(geometry::menuOfMainSlot(5), 0);
}

// Requests to the desktop, recorded.
struct RecordedServices : DesktopServices {
    // Both kinds of request go into this one list, so a test can check their order as well as
    // their content.
    std::vector<QString> opened;
    bool openUrl(const QUrl& url) override {
        opened.push_back(url.toString());
        return true;
    }
    // The command's words and the path are joined with single spaces into one entry, for example
    // "lettore --nuovo " followed by the path.
    bool openWith(const QStringList& command, const QString& path) override {
        opened.push_back(command.join(' ') + " " + path);
        return true;
    }
};

// The token (an encryption pair, id e5) and one application,
// worker and delegate for the process.
struct Desktop {
    TestPki pki;
    SigningToken token;
    SignerFiles encryption;
    SignerFiles stranger;
    std::unique_ptr<InProcessApp> app;
    RecordedServices services;

    // The order matters. The environment is exported before the application is built, and the
    // token has its signer before the module is loaded by InProcessApp. The recorder goes in last,
    // after which requests to the desktop land in services instead of starting programs.
    Desktop() {
        exportEnvironment(pki.environment());
        CertificateProfile profile;
        profile.usages = "key_encipherment,data_encipherment";
        encryption = token.addSigner("e5", profile);
        // Same profile as the token's own pair, but the key is not added as a signer. An envelope
        // made for this certificate is therefore one the program cannot open.
        stranger = token.certify(token.key(2048, 70), profile);
        app = std::make_unique<InProcessApp>(softhsmModule);
        // Only a pointer is handed over, to a member of this object, so the object must live as
        // long as the program may ask the desktop for something.
        DesktopServices::install(&services);
    }
    std::string f(const std::string& file) const { return token.file(file); }
};

// Made on the first call and deliberately left undeleted, since Qt permits one application object
// at a time and the tests share it. Each test calls this before it creates a widget, because
// widgets need the QApplication.
Desktop& desktop() {
    static Desktop* made = new Desktop;
    return *made;
}

// Takes the point in drawing coordinates and flips y to get the widget's. Here global is the
// window's top left corner on the screen, so adding the local point gives the pointer's screen
// position.
void press(QWidget* window, QPointF drawing, QPoint global) {
    const QPointF local(drawing.x(), window->height() - drawing.y());
    QMouseEvent event(QEvent::MouseButtonPress, local, local + global, Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

// Unlike in press, global is the pointer's own screen position. A move carries no button of its
// own, only the left one among those held, which is what makes it a drag.
void moveTo(QWidget* window, QPoint global) {
    const QPointF local = window->mapFromGlobal(QPointF(global));
    QMouseEvent event(QEvent::MouseMove, local, QPointF(global), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

// Sends the enter or leave event straight to the view, so the result does not depend on where the
// real pointer is. Entering another slot does not send a leave to the previous one; tests do that
// themselves.
void hover(SlotView* view, bool enter) {
    if (enter) {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(view, &event);
    } else {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(view, &event);
    }
}

void click(SlotView* view) {
    QTest::mouseClick(view, Qt::LeftButton);
}

TEST(MainWindow, FramelessAndDraggedOutsideTheIconBandOnlyWhileUnlocked) {
    desktop();
    CustomWindow window;
    window.move(200, 200);
    window.show();
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    struct Case {
        QPointF at;
        bool locked;
        bool drags;
    };
    for (const Case& c :
         {Case{{100, 145}, false, true}, Case{{40, 50}, false, true}, Case{{100, 50}, false, false},
          Case{{100, 145}, true, false}, Case{{40, 50}, true, false}}) {
        // The lock is changed only when it differs from what the row wants. The second locked row
        // finds the window locked already and leaves it alone.
        if (c.locked != !window.isDraggable())
            window.blockWindow();
        // Read again for each row, because a row that drags leaves the window somewhere else. The
        // pointer then goes from the grabbed point to 30 right and 17 down, and the window must
        // follow by exactly that or stay put.
        const QPoint start = window.pos();
        const QPoint grabbed = start + QPoint(int(c.at.x()), int(window.height() - c.at.y()));
        press(&window, c.at, start);
        moveTo(&window, grabbed + QPoint(30, 17));
        const QPoint moved = window.pos() - start;
        EXPECT_EQ(moved, c.drags ? QPoint(30, 17) : QPoint(0, 0)) << c.at.x() << "," << c.at.y();
    }
}

TEST(MainWindow, HoverUnfoldsAndFoldsTheIconMenu) {
    desktop();
    CustomWindow window;
    window.show();
    BackCustomView* strip = window.globalView()->mainStrip();
    SubMenuCustomView* menu = window.globalView()->iconMenu();
    // Kept to compare with the picture after unfolding, which proves that the menu is really
    // painted and not just marked visible.
    const QImage folded = window.grab().toImage();
    hover(strip->slotView(4), true);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->numOfIcon(), 4);
    QStringList names;
    for (int slot = 1; slot <= 7; ++slot)
        names << menu->slotView(slot)->imageName();
    EXPECT_EQ(names, (QStringList{"", "4_2", "4_3", "4_4", "", "", ""}));
    EXPECT_EQ(strip->slotView(4)->imageName(), "main_4B");
    EXPECT_NE(window.grab().toImage(), folded);
    // Slot 5 has no menu of its own, so entering it folds the open one. The icon that was left
    // goes back to its plain name and the new one gets the B.
    hover(strip->slotView(4), false);
    hover(strip->slotView(5), true);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(strip->slotView(4)->imageName(), "main_4");
    EXPECT_EQ(strip->slotView(5)->imageName(), "main_5B");

    // Menu 6 lights none of slots 1-4; slot 5 and 6 do.
    hover(strip->slotView(6), true);
    EXPECT_EQ(menu->numOfIcon(), 6);
    for (int slot = 1; slot <= 4; ++slot) {
        hover(menu->slotView(slot), true);
        EXPECT_EQ(menu->slotView(slot)->imageName(), "") << slot;
        hover(menu->slotView(slot), false);
    }
    hover(menu->slotView(5), true);
    EXPECT_EQ(menu->slotView(5)->imageName(), "6_5B");
    hover(menu->slotView(5), false);
    hover(menu->slotView(6), true);
    EXPECT_EQ(menu->slotView(6)->imageName(), "6_6B");
    EXPECT_EQ(menu->slotView(5)->imageName(), "6_5");

    // A drag entering the drop area folds the menu and lights the first icon; leaving, "sefiraB".
    strip->dragEntered();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(strip->slotView(1)->imageName(), "sefiraB");
}

TEST(MainWindow, ClicksReachTheirActions) {
    Desktop& d = desktop();
    // These settings feed the expected strings below: the host becomes part of the two web
    // addresses, and the list is the command placed before the PDF's path.
    desktopSettings().setValue("providerHost", "fornitore.example");
    desktopSettings().setValue("pdfViewerCommand", QStringList{"lettore", "--nuovo"});
    CustomWindow window;
    window.show();
    BackCustomView* strip = window.globalView()->mainStrip();
    SubMenuCustomView* menu = window.globalView()->iconMenu();
    d.services.opened.clear();
    click(strip->slotView(5));
    // Clicks on the menu act for whichever menu is unfolded, so the strip is hovered first: menu 6
    // for the two product pages, menu 4 for the viewer.
    hover(strip->slotView(6), true);
    click(menu->slotView(5));
    click(menu->slotView(6));
    hover(strip->slotView(4), true);
    peerkit::writeFile(d.f("v.pdf"), std::string("%PDF-1.4\n"));
    // The file panel takes its path from this queue, so the answer must be there before the click
    // that opens the panel.
    DialogAnswers::queuePath(QString::fromStdString(d.f("v.pdf")));
    click(menu->slotView(2));
    // An assertion rather than an expectation, since the lines below index the list and would read
    // past its end if a request were missing.
    ASSERT_EQ(d.services.opened.size(), 4u);
    EXPECT_TRUE(d.services.opened[0].startsWith("file:///"));
    EXPECT_EQ(d.services.opened[1], "https://fornitore.example/prodotti/");
    EXPECT_EQ(d.services.opened[2], "https://fornitore.example/prodotti/corso-firma-digitale.php");
    EXPECT_EQ(d.services.opened[3], "lettore --nuovo " + QString::fromStdString(d.f("v.pdf")));

    // An empty host opens nothing.
    desktopSettings().setValue("providerHost", "");
    hover(strip->slotView(6), true);
    click(menu->slotView(5));
    EXPECT_EQ(d.services.opened.size(), 4u);
    DialogAnswers::clear();
}

struct Outcome {
    std::vector<std::string> alerts;
    std::vector<std::string> opened;
};

// Runs the action with stdout caught, then reads back the alerts and opened files printed there.
// Events still queued are handled before the capture ends, so their lines count too. Unused
// answers are dropped so that they cannot reach the next run. Calls must not be nested, as
// googletest allows one stdout capture at a time.
template <class Action>
Outcome captured(Action action) {
    testing::internal::CaptureStdout();
    action();
    QCoreApplication::processEvents();
    const std::string output = testing::internal::GetCapturedStdout();
    DialogAnswers::clear();
    return {values(output, "alert"), values(output, "opened")};
}

// Empties the folder before creating it, so that files left by an earlier run cannot satisfy or
// upset a check on what exists. Anything already under the path is deleted.
std::string fresh(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

TEST(MainWindow, EncryptionOpensWithOpensslAndForeignEnvelopesAreRefused) {
    Desktop& d = desktop();
    CustomWindow window;
    window.show();
    BackCustomView* strip = window.globalView()->mainStrip();
    SubMenuCustomView* menu = window.globalView()->iconMenu();
    const std::string out = fresh(d.f("cifrati"));
    peerkit::writeFile(d.f("m.txt"), std::string("da cifrare per il token\n"));
    hover(strip->slotView(4), true);
    // The queue is read in order: first the document to encrypt, then the folder for the result.
    // The envelope takes the document's name with .p7e added.
    Outcome run = captured([&] {
        DialogAnswers::queuePath(QString::fromStdString(d.f("m.txt")));
        DialogAnswers::queuePath(QString::fromStdString(out));
        DialogAnswers::setSecret("pin", userPin);
        click(menu->slotView(3));
    });
    EXPECT_EQ(run.alerts, std::vector<std::string>{
                              "Cifratura Documento|Cifratura file eseguita correttamente!"});
    // openssl opens the envelope with the key files of the token's pair, so the check does not
    // rest on the program's own decryption. With -binary the text is not converted, and cmp can
    // ask for identical bytes.
    peerkit::runOk({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                    out + "/m.txt.p7e", "-recip", d.encryption.certificatePem, "-inkey",
                    d.encryption.key, "-out", out + "/back"});
    peerkit::runOk({"cmp", out + "/back", d.f("m.txt")});

    // An envelope for another recipient: the services' own text, nothing written.
    peerkit::runOk({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in",
                    d.f("m.txt"), "-out", d.f("altro.txt.p7e"), d.stranger.certificatePem});
    const std::string target = fresh(d.f("decifrati"));
    run = captured([&] {
        DialogAnswers::queuePath(QString::fromStdString(d.f("altro.txt.p7e")));
        DialogAnswers::queuePath(QString::fromStdString(target));
        DialogAnswers::setSecret("pin", userPin);
        click(menu->slotView(4));
    });
    EXPECT_EQ(run.alerts, std::vector<std::string>{"Errore|ERRORE: Errore nella decifratura"});
    EXPECT_FALSE(std::filesystem::exists(target + "/altro.txt"));
    EXPECT_TRUE(run.opened.empty());
}

// Plays a whole drop, with the enter event before the drop as Qt would send them. Copy and link
// are both offered and the area must choose link. The mime data is held by pointer in both events,
// so it has to outlive them.
void drop(DragImageView* area, const std::vector<std::string>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const std::string& path : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(path));
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::LinkAction);
    QDropEvent event(QPointF(5, 5), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(area, &event);
}

TEST(MainWindow, DroppedEnvelopesAreDecryptedAskedAboutAndOpened) {
    Desktop& d = desktop();
    CustomWindow window;
    window.show();
    // The cast is unchecked: it holds because slot 1 of the main strip is the drop area.
    auto* area = static_cast<DragImageView*>(window.globalView()->mainStrip()->slotView(1));
    const std::string in = fresh(d.f("trascinati"));
    peerkit::writeFile(in + "/orig.txt", std::string("contenuto cifrato da openssl\n"));
    peerkit::writeFile(in + "/b.pdf", std::string("%PDF-1.4\n"));
    peerkit::runOk({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in",
                    in + "/orig.txt", "-out", in + "/z.txt.p7e", d.encryption.certificatePem});
    // The result lies beside the envelope, under its name without .p7e.
    const std::string z = in + "/z.txt";

    // A cancelled PIN opens neither file.
    Outcome run = captured([&] { drop(area, {in + "/z.txt.p7e", in + "/b.pdf"}); });
    EXPECT_TRUE(run.opened.empty());
    EXPECT_FALSE(std::filesystem::exists(z));

    // With a PIN the envelope yields its decrypted file and the PDF is opened as it is, in the
    // order of the drop.
    run = captured([&] {
        DialogAnswers::setSecret("pin", userPin);
        drop(area, {in + "/z.txt.p7e", in + "/b.pdf"});
    });
    EXPECT_EQ(run.opened, (std::vector<std::string>{z, in + "/b.pdf"}));
    peerkit::runOk({"cmp", z, in + "/orig.txt"});

    // An existing result is asked about; "Annulla" replaces and opens nothing.
    peerkit::writeFile(z, std::string("originale da tenere\n"));
    run = captured([&] {
        DialogAnswers::queueAnswer(1);
        DialogAnswers::setSecret("pin", userPin);
        drop(area, {in + "/z.txt.p7e", in + "/b.pdf"});
    });
    EXPECT_EQ(run.alerts, std::vector<std::string>{"File esistente|Il file " + z +
                                                   " esiste gia', vuoi sovrascriverlo?"});
    EXPECT_TRUE(run.opened.empty());
    // The text differs from the envelope's content, so an overwrite would show here even though a
    // file exists in both cases.
    EXPECT_EQ(peerkit::readFile<std::string>(z), "originale da tenere\n");

    // A drag that enters and leaves opens nothing.
    run = captured([&] {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(in + "/b.pdf"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &enter);
        QDragLeaveEvent leave;
        QApplication::sendEvent(area, &leave);
    });
    EXPECT_TRUE(run.opened.empty());
    EXPECT_EQ(window.globalView()->mainStrip()->slotView(1)->imageName(), "sefiraB");
}

TEST(MainWindow, ADroppedSignedPdfGetsTheVisibleSignatureNoticeUnlessSwitchedOff) {
    Desktop& d = desktop();
    CustomWindow window;
    window.show();
    auto* area = static_cast<DragImageView*>(window.globalView()->mainStrip()->slotView(1));
    peerkit::runOk({"python3", NEXA_PDF_SIGNER, "base", d.f("base.pdf")});
    peerkit::runOk({"python3", NEXA_PDF_SIGNER, "sign", d.f("base.pdf"), d.f("firmato.pdf"),
                    d.pki.f("mario.pem"), d.pki.f("mario.key"), "ETSI.CAdES.detached"});
    // Both files are dropped under each setting, and the counts tell them apart: with YES there is
    // one notice for two documents, so the unsigned PDF gives none, and with NO there is none at
    // all.
    for (const char* setting : {"YES", "NO"}) {
        desktopSettings().setValue("showAgainFirmaGrafica", setting);
        testing::internal::CaptureStdout();
        for (const std::string& file : {d.f("base.pdf"), d.f("firmato.pdf")}) {
            drop(area, {file});
            QTest::qWait(50);
        }
        // Windows come and go while the documents load (busy panels delete themselves): the
        // documents are taken first, each watched while waiting.
        QList<QPointer<MyDocument>> documents;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* document = qobject_cast<MyDocument*>(widget); document)
                documents << document;
        for (const QPointer<MyDocument>& document : documents)
            if (document && !document->isLoaded()) {
                // Loading is checked again just before each wait, because waiting for one document
                // runs the event loop and may finish the others. No events run between that check
                // and the creation of the spy, so the signal cannot slip by in between.
                QSignalSpy loaded(document.data(), &MyDocument::loaded);
                EXPECT_TRUE(loaded.wait(120000));
            }
        QTest::qWait(600);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(output, "notice").size(), setting == std::string("YES") ? 1u : 0u)
            << setting;
        // A document that has gone meanwhile leaves its QPointer null, and deleting null does
        // nothing. The rest must go now, or the next setting would find them among the top-level
        // widgets.
        for (const QPointer<MyDocument>& document : documents)
            delete document.data();
    }
    // The settings outlast this test, so the key is removed to bring the default back.
    desktopSettings().remove("showAgainFirmaGrafica");
}

}  // namespace
