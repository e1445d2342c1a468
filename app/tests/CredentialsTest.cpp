// The time-stamp credentials panel over gnome-keyring's Secret Service in a private D-Bus session
// (secret-tool judges what is stored), and "Marche Disponibili" against the stand-in service.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "EngineWorker.h"
#include "InProcessApp.h"
#include "MyDocument.h"
#include "ParametriMarcatura.h"
#include "testing/peerkit/launcher.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>

#include <cstdlib>
#include <memory>

namespace {

// Fills and confirms the credentials panel, then checks the outcome from outside: by what
// secret-tool lists, by what a new panel offers, and by the alert the marks request prints. Both
// tests share this one application, made on first use and never deleted; its argc and argv are
// static because Qt keeps referring to them. What one confirmation stores is the starting point of
// the next step, so the order of the steps matters.
QApplication& application() {
    static int argc = 1;
    static char name[] = "SefiraX";
    static char* argv[] = {name, nullptr};
    static QApplication* made = new QApplication(argc, argv);
    return *made;
}

// The items of the service "Sefira" as secret-tool lists them: "account=secret" each.
std::vector<std::string> stored() {
    // Standard error is merged into the text, so the attribute and secret lines are found
    // whichever stream carries them.
    const std::string listing =
        peerkit::run({"secret-tool", "search", "--all", "--unlock", "service", "Sefira"}, {}, {},
                     peerkit::StandardError::InOutput)
            .output;
    std::vector<std::string> items;
    std::string account;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("attribute.account = ", 0) == 0)
            account = line.substr(20);
        else if (line.rfind("secret = ", 0) == 0)
            items.push_back(line.substr(9));
        // Joins account and secret in whichever order their lines come: "secret = altra" followed
        // by "attribute.account = anna" gives "anna=altra". An item that already holds '=' is left
        // alone, which keeps later lines from prefixing it twice; the secrets used here must
        // therefore contain no '='.
        if (!account.empty() && !items.empty() && items.back().find('=') == std::string::npos)
            items.back() = account + "=" + items.back();
    }
    return items;
}

// Acts as the user would: fill() comes first, so that the values it loads are then replaced by the
// given ones, and ok() stores or removes the item according to the tick.
void confirm(const char* user, const QString& password, bool keep) {
    ParametriMarcatura panel;
    panel.fill();
    panel.usernameField()->setText(QString::fromUtf8(user));
    panel.passwordField()->setText(password);
    panel.shouldSaveBox()->setChecked(keep);
    panel.ok();
    EXPECT_EQ(panel.result(), 1);
}

TEST(Credentials, TheStoredAccountIsOfferedReplacedAndRemoved) {
    application();
    // Accented letters and the euro sign take several bytes in UTF-8, so a wrong conversion on the
    // way in or out would show in the comparisons below.
    const QString password = QString::fromUtf8("àèìòù€");
    {
        ParametriMarcatura empty;
        empty.fill();
        EXPECT_TRUE(empty.usernameField()->text().isEmpty());
        EXPECT_FALSE(empty.shouldSaveBox()->isChecked());
    }
    confirm("mario", password, true);
    EXPECT_EQ(stored(), std::vector<std::string>{"mario=àèìòù€"});
    {
        ParametriMarcatura again;
        again.fill();
        EXPECT_EQ(again.usernameString(), "mario");
        EXPECT_EQ(again.passwordString(), password);
        EXPECT_TRUE(again.shouldSaveBox()->isChecked());
    }
    // Another user updates the one item.
    confirm("anna", QStringLiteral("altra"), true);
    // One entry in the list proves that mario's item was replaced, not joined by a second one.
    EXPECT_EQ(stored(), std::vector<std::string>{"anna=altra"});
    // Unticked: no item is left, and the next panel is empty.
    confirm("anna", QStringLiteral("altra"), false);
    EXPECT_TRUE(stored().empty());
    ParametriMarcatura last;
    last.fill();
    EXPECT_TRUE(last.passwordString().isEmpty());
    EXPECT_FALSE(last.shouldSaveBox()->isChecked());
}

TEST(Credentials, AvailableMarksAskTheServiceWithTheStoredAccount) {
    TestPki pki;
    // Exported before the worker, the delegate and the document are made, so that they start with
    // the test's data folder.
    exportEnvironment(pki.environment());
    application();
    EngineWorker worker;
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    Alerts::setPrinted(true);
    const std::string tsa = pki.f("tsa");
    const std::string script = NEXA_SOURCE_DIR "/testing/tsa/tsa_standin.py";
    peerkit::runOk({"/usr/bin/python3", script, "setup", tsa});
    peerkit::writeFile(tsa + "/credentials", std::string("utente\nsegreto\n"));
    // The service starts after its folder is set up and the accepted user and password are written
    // there. Its port is known only from here on, so the preference with the URL is written next,
    // before the document opens.
    peerkit::Peer service({"/usr/bin/python3", script, "serve", "{port}", tsa});
    peerkit::writeFile(pki.data + "/Pref.plist",
                       "<plist><dict><key>MarcaturaUrl</key><string>http://127.0.0.1:" +
                           std::to_string(service.port()) +
                           "/cdie/DtsService</string></dict></plist>");
    auto document = std::make_unique<MyDocument>(QString::fromStdString(pki.f("seed.txt.p7m")));
    QSignalSpy loaded(document.get(), &MyDocument::loaded);
    // wait() runs the event loop, which lets the loading finish; it gives up after 60 seconds.
    ASSERT_TRUE(loaded.wait(60000));

    // The request passes through the worker, so the worker is drained and the pending events
    // handled before the capture ends; otherwise the alert could be printed too late to be seen.
    const auto marks = [&] {
        testing::internal::CaptureStdout();
        document->verifyTemporalMark();
        worker.drain();
        QCoreApplication::processEvents();
        return values(testing::internal::GetCapturedStdout(), "alert");
    };
    // With no account stored the request ends in the alert that asks for one; with the pair from
    // the credentials file it ends in the service's count.
    confirm("", QString(), false);
    EXPECT_EQ(marks(), std::vector<std::string>{
                           "SefiraX|Attenzione!\\rE' necessario inserire Username e Password."});
    confirm("utente", QStringLiteral("segreto"), true);
    EXPECT_EQ(marks(), std::vector<std::string>{"Marche temporali|150"});
    // Confirming unticked takes the account out of the keyring again, so nothing stays behind for
    // later tests.
    confirm("utente", QStringLiteral("segreto"), false);
    document.reset();
}

}  // namespace
