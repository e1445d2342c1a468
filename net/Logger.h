// Levelled log lines (syslog priorities 0-7, 0 the most severe) to one process-wide target: a log
// file, with lines of level 2 or more severe copied to the console, or, without a file, the system
// log. Lines of level 2 written with log() are also mailed when an alert-mail host is configured.
//
// The target is set by configure before lines are written and is not guarded. A file line is
// "<local time text> <ident>[<pid>l.<thread>l]: <text>", the thread being the one that created the
// Logger; it goes out whole in one append, however long, to a file of mode 0600 that is never
// reached through a symbolic link.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Where system-log messages and console lines go: by default syslog(3) and /dev/console. Tests put
// a sink of their own in place.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void openSystemLog(const char* ident, int options, int facility);
    // The message is passed as a text, never as a format.
    virtual void systemLog(int priority, const char* message);
    virtual void closeSystemLog();
    virtual void console(const char* line, size_t length);
};

class Logger {
public:
    static constexpr unsigned char defaultThreshold = 6;
    // LOG_PID, LOG_CONS, LOG_NDELAY and LOG_NOWAIT.
    static constexpr int systemLogOptions = 0x1B;

    // Replaces the whole target with copies of the texts (null: absent), then reopens the system
    // log under the ident and facility.
    static void configure(const char* ident, int facility, const char* logFile,
                          const char* mailHost);
    // The same, keeping the log file.
    static void configureSyslog(const char* ident, int facility, const char* mailHost);
    // Moves the log file aside as "<file>.<local date %Y%m%d>", or "<...>.1", ".2" ... when that
    // exists (nothing is overwritten); later lines start a new file.
    static void rotateLogFile();
    // "<word> <code as 8 hex digits> <text>" to the system log at the level's priority; the word is
    // Cri (levels 0-2 and below), Maj, War, Nor or Min (6, 7 and above).
    static void syslogEvent(int level, uint32_t code, const char* text);
    // Null puts the default sink back. The sink must outlive its use.
    static void setSink(LogSink* sink);

    Logger();
    explicit Logger(unsigned char threshold);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    void setLevel(unsigned char level) { threshold = level; }
    unsigned char getLevel() const { return threshold; }
    void setMaxLevel() { threshold = 7; }
    void setMinLevel() { threshold = 0; }
    // Copies; null clears.
    void setMailSubject(const char* text);
    void setMailRecipient(const char* text);

    // A line when the level is not above the threshold; the code goes to the system log only.
    void logEvent(int level, uint32_t code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The same without a code (the system log gets the text alone); a level-2 line is also mailed.
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    // The line of both writers: a plain one goes to the system log as its bare text (and the
    // connection is closed after it) and is mailed at level 2; the other carries its code.
    void write(int level, uint32_t code, bool plain, const char* format, va_list arguments);
    // Writes the line to the file (and the console), or returns false when there is no file.
    bool writeToFile(int level, const std::string& text) const;

    unsigned char threshold;
    std::optional<std::string> subject;
    std::optional<std::string> recipient;
    pthread_t creator;
};
