// One short alert mail through an SMTP server (RFC 5321): greeting, EHLO or HELO, sender,
// recipient, the message with a Subject header, quit. Lines end with CR LF; body lines beginning
// with "." are doubled so that none ends the data early. Every step (connecting, each write, each
// reply) waits at most the step time-out.
#pragma once

#include <netinet/in.h>

#include <string>

class SmtpMailer {
public:
    // Every command line and every kept reply line fits this area, terminator included.
    static constexpr size_t lineArea = 208;

    // The mail host is a name or dotted address, optionally followed by ":port", which wins over
    // the port argument. A host that cannot be found makes every send fail with 0.
    explicit SmtpMailer(const char* mailHost, int port = 25);

    // One dialogue: 255 when the server took the mail, 1 when no socket could be made, 0 when any
    // step failed. A recipient or subject holding CR or LF, or too long for one command line, is
    // refused with 0 before connecting.
    unsigned char send(const char* recipient, const char* subject, const char* body);

    // Reads one reply, continuation lines ("250-") included, a byte at a time up to each LF; the
    // last line stays in the area (cut to fit). The code of the last line, or 0 when the
    // connection ended, failed or stayed silent for the time-out.
    static int readReply(int fd, char* line, long seconds);

    // Seconds each step may take (the build's NEXA_SMTP_STEP_TIMEOUT, 60 by default); for mailers
    // made after the call.
    static void setStepTimeout(long seconds);
    static long getStepTimeout();

private:
    int dialogue(int fd, const char* recipient, const char* subject, const char* body);
    bool command(int fd, const std::string& line, int expected, char* reply);

    std::string hostName;
    std::string userName;
    sockaddr_in server{};
    bool serverKnown = false;
    long stepTimeout;
};
