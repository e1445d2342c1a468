// Alert mail: a real server (python3-aiosmtpd) takes the mail, python3's email package reads it
// back; a scripted stand-in gives the greetings, refusals and silences a real server seldom does.
#include "SmtpMailer.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace peerkit;

namespace {

// The buffer is zeroed and gethostname is told one byte less, so the text stays terminated even
// when a long name is cut.
std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The effective user must have an entry in the password database, because the result of getpwuid
// is used directly.
std::string loginName() {
    return getpwuid(geteuid())->pw_name;
}

struct Scripted {
    unsigned char result;
    std::string record;
};

Scripted runScript(const std::string& script, const char* recipient = "alert@example.test") {
    TempDir dir;
    writeFile(dir / "script", script);
    Peer server({"/usr/bin/python3", standIn("smtp_script.py"), "{port}", dir.file("script"),
                 dir.file("record")});
    // The port travels inside the host text here, while RealServerTakesTheMail passes it as a
    // separate argument, so both ways of naming a server are used.
    SmtpMailer mailer(("127.0.0.1:" + std::to_string(server.port())).c_str());
    const unsigned char result = mailer.send(recipient, "Avviso", "body");
    // The record is written by another process; reading it before that process has ended could
    // find it incomplete.
    server.waitForExit();
    return {result, readFile<std::string>(dir / "record")};
}

}  // namespace

TEST(SmtpMailer, RealServerTakesTheMail) {
    TempDir dir;
    // With -n aiosmtpd does not try to switch to another user, which would need root. The Mailbox
    // handler stores the mail as a maildir.
    Peer server({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:{port}", "-c",
                 "aiosmtpd.handlers.Mailbox", dir.file("box")});
    // A line holding just a dot would end the mail early if it were not doubled on the way. The
    // body also mixes bare and CRLF line ends and has no line end after its last line; all lines
    // come back ending in a plain newline.
    const std::string body = "prima riga\n.\n.punto iniziale\r\nErrore: x\nultima";
    SmtpMailer mailer("127.0.0.1", server.port());
    ASSERT_EQ(mailer.send("ops@example.test", "Verifica fallita", body.c_str()), 255);
    // X-MailFrom and X-RcptTo are added by the Mailbox handler from the envelope, so they show the
    // addresses of the dialogue. The sorted list leaves such headers out and shows which ones the
    // mailer wrote itself.
    const std::string reader =
        "import mailbox, sys\n"
        "m = list(mailbox.Maildir(sys.argv[1]))[0]\n"
        "print(m['Subject']); print(m['X-MailFrom']); print(m['X-RcptTo'])\n"
        "print(sorted(k for k in m.keys() if not k.startswith('X-')))\n"
        "sys.stdout.write(m.get_payload())\n";
    const std::string got = runOk({"/usr/bin/python3", "-c", reader, dir.file("box")});
    EXPECT_EQ(got, "Verifica fallita\n" + loginName() + "@" + hostName() +
                       "\nops@example.test\n['Subject']\n"
                       "prima riga\n.\n.punto iniziale\nErrore: x\nultima\n");
}

TEST(SmtpMailer, ScriptedDialogues) {
    // Two greeting lines, ESMTP on the last only: EHLO; a reply of several lines counts by its
    // last.
    Scripted esmtp = runScript(
        "S 220-mail.test welcome\nS 220 mail.test ESmTp ready\nR\nS 250-mail.test\n"
        "S 250-SIZE 1000\nS 250 HELP\nR\nS 250 ok\nR\nS 250 ok\nR\nS 354 go\nD\nS 250 queued\n"
        "R\nW\n");
    EXPECT_EQ(esmtp.result, 255);
    EXPECT_EQ(esmtp.record, "EHLO " + hostName() + "\nmail from: " + loginName() + "@" +
                                hostName() +
                                "\nrcpt to: alert@example.test\ndata\n"
                                "Subject:Avviso\n\nbody\n.\nquit\n");

    // ESMTP only on a continuation line: HELO.
    Scripted plain = runScript("S 220-ESMTP here\nS 220 plain\nR\nC\n");
    // The script sends nothing after HELO, so the dialogue cannot go on and send gives 0.
    EXPECT_EQ(plain.result, 0);
    EXPECT_EQ(plain.record, "HELO " + hostName() + "\n");

    // A refused recipient ends the dialogue: no data.
    Scripted refused = runScript("S 220 x\nR\nS 250 ok\nR\nS 250 ok\nR\nS 550 no such user\nW\n");
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.record.find("data"), std::string::npos) << refused.record;
}

TEST(SmtpMailer, SilenceEndsAfterTheStepTimeout) {
    const long before = SmtpMailer::getStepTimeout();
    SmtpMailer::setStepTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    Scripted silent = runScript("W\n");
    // The step time-out is shared by all mailers of the process, so the old value is put back
    // before the next test can start.
    SmtpMailer::setStepTimeout(before);
    EXPECT_EQ(silent.result, 0);
    // The bound also covers starting python3 and waiting for its exit, hence far more than the one
    // second of the step.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SmtpMailer, RefusedBeforeConnecting) {
    struct Case {
        const char* host;
        const char* recipient;
        const char* subject;
    };
    const std::string longRecipient(200, 'r');
    // A line break would let a value add lines of its own: the subject "s\nBcc: x" would become a
    // Subject line followed by a Bcc line.
    for (const Case c :
         {Case{"no-such-host.invalid", "a@b", "s"}, Case{"127.0.0.1:1", "a\r\nb", "s"},
          Case{"127.0.0.1:1", "a@b", "s\nBcc: x"}, Case{"127.0.0.1:1", nullptr, "s"},
          Case{"127.0.0.1:1", longRecipient.c_str(), "s"}})
        EXPECT_EQ(SmtpMailer(c.host).send(c.recipient, c.subject, "b"), 0) << c.host;
}

TEST(SmtpMailer, ReplyLinesAreReadToTheirEnd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string replies =
        "250-first\r\n250-" + std::string(500, 'x') + "\r\n250 last\r\n354 go ahead\n5";
    ASSERT_EQ(write(pair[1], replies.data(), replies.size()), ssize_t(replies.size()));
    // Ends the stream after the lone "5", so the third readReply meets an unfinished line and
    // returns 0.
    shutdown(pair[1], SHUT_WR);
    char line[SmtpMailer::lineArea];
    // The first reply has three lines and must be read exactly to the end of "250 last": the 354
    // already waits in the socket, and the next call needs it whole.
    EXPECT_EQ(SmtpMailer::readReply(pair[0], line, 5), 250);
    EXPECT_STREQ(line, "250 last\r\n");
    EXPECT_EQ(SmtpMailer::readReply(pair[0], line, 5), 354);
    EXPECT_EQ(SmtpMailer::readReply(pair[0], line, 5), 0);
    close(pair[0]);
    close(pair[1]);
}
