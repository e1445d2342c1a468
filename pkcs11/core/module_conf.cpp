/*
 * Looks up settings by reading the configuration file afresh on each request; nothing is cached,
 * so an edit takes effect at the next lookup. ReadModuleSetting finds the file and passes it to
 * ReadConfSetting, which tests every line that forEachLine delivers. ReadHexSetting adds the
 * decoding of binary values. Buffers that held file text are wiped along the way, because values
 * may be secret.
 */
#include "pkcs11/core/module_conf.h"

#include "pkcs11/core/module_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace nexa {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Calls apply with each line of the file at path (newline included, NUL-terminated) that fits in
// 1023 bytes, or the first 1023 bytes of a longer one. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer; the file is then refused unless it is a regular one.
template <class Apply>
void forEachLine(const char* path, Apply apply) {
    const FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char line[1024];
    size_t used = 0;
    bool skipping = false;
    char chunk[4096];
    // Counting down from the size taken at opening bounds the loop even if the file keeps growing;
    // a file that shrinks ends it through a read of 0.
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n = read(file.get(), chunk, size_t(std::min<off_t>(left, sizeof chunk)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        left -= n;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (skipping) {
                skipping = c != '\n';
                continue;
            }
            line[used++] = c;
            // used stops at 1023, which leaves the last byte of line for the NUL. Of a 1500-byte
            // line the first 1023 bytes are delivered and the rest is skipped up to its newline,
            // so a tail that looks like "key=value" is not taken for a setting.
            if (c == '\n' || used == sizeof line - 1) {
                line[used] = '\0';
                apply(line);
                skipping = c != '\n';
                used = 0;
            }
        }
    }
    // Delivers a last line that has no newline.
    if (used > 0) {
        line[used] = '\0';
        apply(line);
    }
    // Some settings are keys.
    explicit_bzero(line, sizeof line);
    explicit_bzero(chunk, sizeof chunk);
}

void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ModuleConfPath() {
    // The first call asks only for the length, the second fills a buffer with one more byte for
    // the NUL. Differing results give an empty path rather than a cut one.
    const size_t length = GetCurrentModulePath(nullptr, 0);
    if (length == 0)
        return {};
    std::vector<char> path(length + 1);
    if (GetCurrentModulePath(path.data(), path.size()) != length)
        return {};
    return std::string(path.data(), length) + ".conf";
}

std::optional<std::string> ReadConfSetting(const char* path, std::string_view key) {
    try {
        std::optional<std::string> value;
        forEachLine(path, [&](const char* text) {
            const std::string_view line(text);
            // The size test comes first so that line[key.size()] exists. The "=" must follow at
            // once: key "pin" matches neither "pin =1" nor "pinpad=1".
            if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
                line[key.size()] != '=')
                return;
            const auto first = line.find_first_not_of(" \t\r\n", key.size() + 1);
            const auto last = line.find_last_not_of(" \t\r\n");
            // An earlier value of a repeated key is wiped before the later one replaces it.
            if (value)
                wipe(*value);
            // For key "abc" and the line "abc= x y", first is 5 and last is 7, giving the three
            // characters "x y". A blank value yields an empty string, which differs from a missing
            // key.
            value = first == std::string_view::npos
                        ? std::string()
                        : std::string(line.substr(first, last - first + 1));
        });
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> ReadModuleSetting(std::string_view key) {
    try {
        const std::string confPath = ModuleConfPath();
        if (confPath.empty())
            return std::nullopt;
        return ReadConfSetting(confPath.c_str(), key);
    } catch (...) {
        return std::nullopt;
    }
}

// "1f" gives 1 * 16 + 15 = 31. A bad digit further on leaves the bytes before it already written
// to out.
bool ParseHex(std::string_view text, unsigned char* out, size_t bytes) {
    if (text.size() != 2 * bytes)
        return false;
    for (size_t i = 0; i < bytes; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// A missing setting leaves out as it was, so a caller's default survives; a malformed one zeroes
// it, removing any partly decoded key.
bool ReadHexSetting(std::string_view key, unsigned char* out, size_t bytes) {
    std::optional<std::string> value = ReadModuleSetting(key);
    if (!value)
        return false;
    const bool parsed = ParseHex(*value, out, bytes);
    wipe(*value);
    if (!parsed)
        explicit_bzero(out, bytes);
    return parsed;
}

}  // namespace nexa
