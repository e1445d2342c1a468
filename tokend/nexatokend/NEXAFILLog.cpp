/*
 * Writes messages and byte dumps to the module's log through the cLog calls. Both entry points
 * first pass through nameFile, which sets the file name and the keys once per process, and then
 * write between cLogOpen and cLogClose. Name and keys must be in place before the first open. Code
 * run by setKeys must not log, as it would re-enter nameFile while its first call is still
 * running.
 */
#include "tokend/nexatokend/NEXAFILLog.h"

#include "pkcs11/core/clog.h"
#include "pkcs11/core/module_conf.h"
#include "tokend/kit/Daemon.h"
#include "tokend/nexatokend/NEXAFILConf.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t messageSize = 4096;

// The daemon's own logkey, logiv and logsalt settings, where given and well formed, replace the
// module's. Read quietly: nothing may log while the log is being set up.
void setKeys() {
    Settings settings = readSettings(nexa::tokend::resourceFolder("NEXATOKEND"));
    unsigned char key[24], iv[8], salt[8];
    bool haveKey = false, haveIv = false, haveSalt = false;
    // The last line of a name decides: a malformed logkey after a good one sets haveKey back to
    // false, and null is passed on.
    for (auto& [name, value] : settings) {
        if (name == "logkey")
            haveKey = nexa::ParseHex(value, key, sizeof key);
        else if (name == "logiv")
            haveIv = nexa::ParseHex(value, iv, sizeof iv);
        else if (name == "logsalt")
            haveSalt = nexa::ParseHex(value, salt, sizeof salt);
    }
    wipeSettings(settings);
    cLogSetKeys(haveKey ? key : nullptr, haveIv ? iv : nullptr, haveSalt ? salt : nullptr);
    OPENSSL_cleanse(key, sizeof key);
}

void nameFile() {
    static std::once_flag once;
    std::call_once(once, [] {
        cLogSetFileName("nexafil.tokend.pid_");
        setKeys();
    });
}

void writeText(const char* text, size_t length) {
    if (length > 0)
        cLogPutmem(text, static_cast<int>(length));
}

}  // namespace

void print_message(const char* tag, const char* format, ...) {
    nameFile();
    char message[messageSize];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cut the text. For 5000 characters length
    // becomes 4095, then 4094, and the line feed makes 4095 bytes again. A negative result leaves
    // just the line feed.
    size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1);
    // The line feed takes the place of the last character of a message that filled the buffer.
    if (length == sizeof message - 1)
        --length;
    message[length++] = '\n';

    const time_t now = time(nullptr);
    char date[64] = "";
    if (ctime_r(&now, date))
        date[std::strcspn(date, "\n")] = '\0';
    char prefix[256];
    int p = std::snprintf(prefix, sizeof prefix, "%s unknown[%d] %s: ", date,
                          static_cast<int>(getpid()), tag ? tag : "");
    cLogOpen();
    writeText(prefix, p < 0 ? 0 : std::min(static_cast<size_t>(p), sizeof prefix - 1));
    writeText(message, length);
    cLogClose();
}

void print_dump(const unsigned char* bytes, size_t count) {
    nameFile();
    cLogOpen();
    char hex[8];
    for (size_t i = 0; i < count; ++i) {
        int n = std::snprintf(hex, sizeof hex, "0x%02X ", bytes[i]);
        writeText(hex, static_cast<size_t>(n));
    }
    writeText("\n", 1);
    cLogClose();
}
