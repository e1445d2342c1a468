/*
 * Formats log messages and sends them to a log file if one is configured, otherwise to the system
 * log, with a copy to the console or by mail for some severe ones. The target settings and the
 * current sink are shared by the whole process, while a Logger object adds its own threshold, mail
 * subject and recipient. logEvent and log both pass through write, which filters, formats and
 * chooses the destination. Lower level numbers are more urgent, as in syslog.
 */
#include "Logger.h"

#include "SmtpMailer.h"
#include "Time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

struct Target {
    std::optional<std::string> ident;
    std::optional<std::string> logFile;
    std::optional<std::string> mailHost;
};

// A function-local static is built on first use, so logging from another static object's
// constructor finds it ready.
Target& target() {
    static Target t;
    return t;
}

LogSink& defaultSink() {
    static LogSink sink;
    return sink;
}

LogSink*& currentSink() {
    // Only the pointer is kept; a sink given to setSink must outlive its use here.
    static LogSink* sink = &defaultSink();
    return sink;
}

std::optional<std::string> copyOf(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

const char* severityWord(int level) {
    // Levels 0 to 2 share one word, as do 6 and 7; levels outside 0 to 7 are clamped so that the
    // index stays inside the table.
    static const char* const words[] = {"Cri", "Cri", "Cri", "Maj", "War", "Nor", "Min", "Min"};
    return level < 0 ? "Cri" : level > 7 ? "Min" : words[level];
}

int priorityOf(int level) {
    return level < 0 ? LOG_EMERG : level > 7 ? LOG_DEBUG : level;
}

std::string formatted(const char* format, va_list arguments) {
    // Measuring uses up an argument list, so it runs on a copy and leaves the original for the
    // real formatting. For "%d" with 42 the size is 2, the buffer gets 3 bytes for the terminating
    // zero, and the last resize drops it. An empty or failed format gives an empty string.
    va_list copy;
    va_copy(copy, arguments);
    const int size = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return {};
    std::string text(size_t(size) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(size_t(size));
    return text;
}

void reopenSystemLog(int facility) {
    LogSink* sink = currentSink();
    sink->closeSystemLog();
    const Target& t = target();
    // openlog may keep the ident pointer rather than copy the text, so it must point into the
    // long-lived target, not at a temporary.
    sink->openSystemLog(t.ident ? t.ident->c_str() : nullptr, Logger::systemLogOptions, facility);
}

// Appends the whole line with one write; the file is created 0600, and neither a symbolic link
// nor anything but a regular file is written.
void appendLine(const std::string& path, const std::string& line) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it, and O_APPEND
    // puts the line at the current end even when other processes write too.
    const int fd =
        open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        ssize_t n;
        while ((n = write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

}  // namespace

// ---- Default sink
// ---------------------------------------------------------------------------------

void LogSink::openSystemLog(const char* ident, int options, int facility) {
    openlog(ident, options, facility);
}

void LogSink::systemLog(int priority, const char* message) {
    // The message goes in as an argument, so percent signs in it are not taken as format
    // directives.
    syslog(priority, "%s", message);
}

void LogSink::closeSystemLog() {
    closelog();
}

void LogSink::console(const char* line, size_t length) {
    // O_NOCTTY keeps the console from becoming the controlling terminal, and O_NONBLOCK keeps a
    // stalled console from holding up the caller.
    const int fd = open("/dev/console", O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    ssize_t n;
    while ((n = write(fd, line, length)) < 0 && errno == EINTR) {
    }
    close(fd);
}

// ---- Target
// ---------------------------------------------------------------------------------------

void Logger::configure(const char* ident, int facility, const char* logFile, const char* mailHost) {
    // The system log keeps pointing at the old ident until it is closed.
    currentSink()->closeSystemLog();
    Target& t = target();
    t.ident = copyOf(ident);
    t.logFile = copyOf(logFile);
    t.mailHost = copyOf(mailHost);
    reopenSystemLog(facility);
}

void Logger::configureSyslog(const char* ident, int facility, const char* mailHost) {
    // The log file setting is left alone here, so a file set earlier by configure goes on
    // receiving the messages.
    currentSink()->closeSystemLog();
    Target& t = target();
    t.ident = copyOf(ident);
    t.mailHost = copyOf(mailHost);
    reopenSystemLog(facility);
}

void Logger::setSink(LogSink* sink) {
    currentSink() = sink ? sink : &defaultSink();
}

void Logger::rotateLogFile() {
    const Target& t = target();
    if (!t.logFile)
        return;
    std::unique_ptr<Time> now(Time::nowUtc());
    std::unique_ptr<char[]> date(now->getLocalDate());
    const std::string aside = *t.logFile + "." + date.get();
    // The first name tried has no number, then come ".1", ".2" and so on. RENAME_NOREPLACE makes a
    // taken name fail with EEXIST instead of overwriting it; success or another error ends the
    // loop. The next logged line creates the new file, since appendLine opens the path each time.
    for (int n = 0; n < 10000; ++n) {
        const std::string name = n ? aside + "." + std::to_string(n) : aside;
        if (renameat2(AT_FDCWD, t.logFile->c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) ==
                0 ||
            errno != EEXIST)
            return;
    }
}

void Logger::syslogEvent(int level, uint32_t code, const char* text) {
    char head[32];
    // Level 3 with code 0x1F gives "Maj 0000001F " before the text.
    snprintf(head, sizeof head, "%s %.8lX ", severityWord(level), static_cast<unsigned long>(code));
    currentSink()->systemLog(priorityOf(level), (std::string(head) + (text ? text : "")).c_str());
}

// ---- Objects
// --------------------------------------------------------------------------------------

Logger::Logger() : Logger(defaultThreshold) {}

// Records the thread that builds the object, which need not be the one that logs later.
Logger::Logger(unsigned char level) : threshold(level), creator(pthread_self()) {}

Logger::~Logger() = default;

void Logger::setMailSubject(const char* text) {
    subject = copyOf(text);
}

void Logger::setMailRecipient(const char* text) {
    recipient = copyOf(text);
}

bool Logger::writeToFile(int level, const std::string& text) const {
    // The result says whether a file is configured, not whether the line reached it; write uses
    // the system log only on false.
    const Target& t = target();
    if (!t.logFile)
        return false;
    std::unique_ptr<Time> now(Time::nowUtc());
    std::unique_ptr<char[]> when(now->getLocalText());
    // An overlong ident can cut the prefix short but not the message, which is joined on
    // afterwards.
    char prefix[512];
    snprintf(prefix, sizeof prefix, "%s %s[%ul.%ul]: ", when.get(), t.ident ? t.ident->c_str() : "",
             unsigned(getpid()), unsigned(static_cast<unsigned long>(creator)));
    const std::string line = prefix + text + "\n";
    appendLine(*t.logFile, line);
    if (level <= 2)
        currentSink()->console(line.data(), line.size());
    return true;
}

void Logger::write(int level, uint32_t code, bool plain, const char* format, va_list arguments) {
    // Filtering comes first, so dropped messages cost no formatting.
    if (level > int(threshold))
        return;
    const std::string text = formatted(format, arguments);
    // The code and severity word go to the system log only; a line in the file carries neither.
    if (!writeToFile(level, text)) {
        if (plain) {
            currentSink()->systemLog(priorityOf(level), text.c_str());
            currentSink()->closeSystemLog();
        } else {
            syslogEvent(level, code, text.c_str());
        }
    }
    const Target& t = target();
    // Mail needs exactly level 2, not lower, and goes out whether the message went to the file or
    // the system log.
    if (plain && level == 2 && t.mailHost)
        SmtpMailer(t.mailHost->c_str())
            .send(recipient ? recipient->c_str() : nullptr, subject ? subject->c_str() : nullptr,
                  text.c_str());
}

void Logger::logEvent(int level, uint32_t code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(level, code, false, format, arguments);
    va_end(arguments);
}

void Logger::log(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The code 0 is a filler that the plain path does not read.
    write(level, 0, true, format, arguments);
    va_end(arguments);
}
