/*
 * Sends one alert mail per call over a non-blocking socket. The constructor settles the server
 * address, the sender's names and the time-out once; send then checks its texts, connects and
 * hands the descriptor to dialogue, which issues the commands in order and stops at the first
 * unexpected reply code. Writing and reading both loop around a wait for readiness, so the
 * time-out bounds each wait and not the whole mail.
 */
#include "SmtpMailer.h"

#include "socketSupport.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace socketSupport;

namespace {

long& stepTimeoutSetting() {
    static long seconds = NEXA_SMTP_STEP_TIMEOUT;
    return seconds;
}

bool writeAll(int fd, const std::string& text, long seconds) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer leads to a wait for room; another error, or a wait that fails, ends
        // the write.
        if ((n < 0 && errno != EAGAIN) || waitReady(fd, POLLOUT, seconds) != 0)
            return false;
    }
    return true;
}

// A text that can stand in one command line of the given prefix.
bool fitsOneLine(const char* text, size_t prefix) {
    // The 2 is for CR LF. With the 9 characters of "rcpt to: " a recipient of 196 gives 207 and
    // passes, one of 197 gives 208 and is refused.
    return text && !strpbrk(text, "\r\n") && prefix + strlen(text) + 2 < SmtpMailer::lineArea;
}

// "E" followed by "SMT" in any case, from the fifth character of the greeting's last line on.
bool offersEsmtp(const char* line) {
    if (strlen(line) < 5)
        return false;
    for (const char* p = line + 4; *p; ++p)
        if (*p == 'E' && strncasecmp(p + 1, "SMT", 3) == 0)
            return true;
    return false;
}

// The body with every line ended by CR LF and a leading "." doubled, then the closing ".".
std::string dataSection(const char* subject, const char* body) {
    std::string data = std::string("Subject:") + subject + "\r\n\r\n";
    bool lineStart = true;
    for (const char* p = body ? body : ""; *p; ++p) {
        if (lineStart && *p == '.')
            data += '.';
        // The CR of a CR LF pair is dropped because its LF writes both, so the pair gives one line
        // end, not two.
        if (*p == '\r' && p[1] == '\n')
            continue;
        if (*p == '\n' || *p == '\r') {
            data += "\r\n";
            lineStart = true;
            continue;
        }
        data += *p;
        lineStart = false;
    }
    // The closing dot counts only at the start of a line. A body of ".a", LF, "b" becomes the
    // lines "..a", "b" and ".".
    if (!lineStart)
        data += "\r\n";
    return data + ".\r\n";
}

std::string loginName() {
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_name ? entry->pw_name : std::to_string(geteuid());
}

}  // namespace

void SmtpMailer::setStepTimeout(long seconds) {
    stepTimeoutSetting() = seconds;
}

long SmtpMailer::getStepTimeout() {
    return stepTimeoutSetting();
}

SmtpMailer::SmtpMailer(const char* mailHost, int port)
    : userName(loginName()), stepTimeout(stepTimeoutSetting()) {
    char name[256] = {};
    // The spare last byte stays zero, so a cut name is still terminated.
    gethostname(name, sizeof name - 1);
    hostName = name;
    std::string host = mailHost ? mailHost : "";
    // "mail:2525" gives host "mail" and port 2525. Text after the colon that does not start with a
    // number gives port 0, which leaves serverKnown false.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        port = atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(port));
    serverKnown =
        !host.empty() && port > 0 && port < 65536 && lookUp(host.c_str(), &server.sin_addr);
}

int SmtpMailer::readReply(int fd, char* line, long seconds) {
    for (;;) {
        size_t kept = 0;
        char c = 0;
        while (c != '\n') {
            line[kept] = '\0';
            if (waitReady(fd, POLLIN, seconds) != 0)
                return 0;
            // One byte per call leaves anything after the LF in the socket for the next reply.
            const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return 0;
            // A longer line is still read to its LF, but only its first 207 bytes are kept.
            if (kept < lineArea - 1)
                line[kept++] = c;
        }
        line[kept] = '\0';
        if (kept < 4 || line[3] != '-')
            break;
    }
    if (strspn(line, "0123456789") < 3)
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool SmtpMailer::command(int fd, const std::string& line, int expected, char* reply) {
    return writeAll(fd, line, stepTimeout) && readReply(fd, reply, stepTimeout) == expected;
}

unsigned char SmtpMailer::send(const char* recipient, const char* subject, const char* body) {
    if (!fitsOneLine(recipient, strlen("rcpt to: ")) || !fitsOneLine(subject, strlen("Subject:")) ||
        !serverKnown)
        return 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 1;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    int error = 0;
    socklen_t size = sizeof error;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    const bool connected =
        rc == 0 ||
        ((errno == EINPROGRESS || errno == EINTR) && waitReady(fd, POLLOUT, stepTimeout) == 0 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0);
    const unsigned char result = connected ? dialogue(fd, recipient, subject, body) : 0;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return result;
}

int SmtpMailer::dialogue(int fd, const char* recipient, const char* subject, const char* body) {
    char reply[lineArea];
    if (readReply(fd, reply, stepTimeout) != 220)
        return 0;
    const std::string hello = offersEsmtp(reply) ? "EHLO " : "HELO ";
    // The chain stops at the first failure, so the message text is sent only after the server has
    // answered data with 354.
    if (!command(fd, hello + hostName + "\r\n", 250, reply) ||
        !command(fd, "mail from: " + userName + "@" + hostName + "\r\n", 250, reply) ||
        !command(fd, std::string("rcpt to: ") + recipient + "\r\n", 250, reply) ||
        !command(fd, "data\r\n", 354, reply) ||
        !command(fd, dataSection(subject, body), 250, reply))
        return 0;
    // The answer to quit is not waited for: the mail is taken already.
    writeAll(fd, "quit\r\n", stepTimeout);
    return 255;
}
