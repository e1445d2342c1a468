/*
 * Encodes and decodes the words of the line protocol, splits a request into them and moves lines
 * over a socket. LineReader::next delivers a line, parseRequest cuts it at the blanks, and the
 * words stay encoded until percentDecode, a hex decoder or Request::number is applied to one.
 * Malformed text raises UnixError(EINVAL), whereas socket trouble comes back as a Result or false.
 */
#include "tokend/kit/Protocol.h"

#include "pkcs11/core/module_conf.h"

#include <openssl/crypto.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace nexa::tokend {

using Security::UnixError;

namespace {

bool plainByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_' || c == '~';
}

const char digits[] = "0123456789ABCDEF";

template <class Out>
Out decodeHex(std::string_view word) {
    Out out(word.size() / 2);
    if (word.size() % 2 || !nexa::ParseHex(word, out.data(), out.size()))
        throw UnixError(EINVAL);
    return out;
}

}  // namespace

std::string percentEncode(std::string_view text) {
    std::string out;
    // Unsigned, so byte 0xE9 indexes digits 14 and 9 and gives %E9; a negative char would give a
    // negative index.
    for (unsigned char c : text) {
        if (plainByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string percentDecode(std::string_view word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        unsigned char c = word[i];
        if (c != '%') {
            if (!plainByte(c))
                throw UnixError(EINVAL);
            out += static_cast<char>(c);
            continue;
        }
        unsigned char byte = 0;
        // Both digits must lie inside the word: for %41 alone i + 2 is 2, below the size 3, while
        // %4 fails with 2 >= 2.
        if (i + 2 >= word.size() || !nexa::ParseHex(word.substr(i + 1, 2), &byte, 1))
            throw UnixError(EINVAL);
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

std::string hexEncode(const unsigned char* data, size_t length) {
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Tokend::Bytes hexDecode(std::string_view word) {
    return decodeHex<Tokend::Bytes>(word);
}

Tokend::SecretBytes hexDecodeSecret(std::string_view word) {
    return decodeHex<Tokend::SecretBytes>(word);
}

const std::string& Request::arg(size_t i) const {
    if (i >= args.size())
        throw UnixError(EINVAL);
    return args[i];
}

int64_t Request::number(const std::string& word) {
    if (word.empty() || word.size() > 20)
        throw UnixError(EINVAL);
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: 16 and 0x10 are both 16, 010 is 8. Overflow shows in errno,
    // hence the reset above, and 12a leaves end on the a.
    long long value = std::strtoll(word.c_str(), &end, 0);
    if (errno || *end)
        throw UnixError(EINVAL);
    return value;
}

Request parseRequest(std::string_view line) {
    Request request;
    size_t at = 0;
    bool first = true;
    // Equality is let through so that an empty line, or the end after a trailing blank, yields an
    // empty word and is refused.
    while (at <= line.size()) {
        size_t blank = line.find(' ', at);
        std::string_view word =
            line.substr(at, blank == std::string_view::npos ? blank : blank - at);
        if (word.empty())
            throw UnixError(EINVAL);
        for (unsigned char c : word)
            if (c < 0x21 || c > 0x7E)
                throw UnixError(EINVAL);
        // Only the first = splits, so a value may contain more; a repeated option keeps its last
        // value.
        size_t equals = word.find('=');
        if (first)
            request.command = word;
        else if (equals == std::string_view::npos)
            request.args.emplace_back(word);
        else
            request.options[std::string(word.substr(0, equals))] = word.substr(equals + 1);
        first = false;
        if (blank == std::string_view::npos)
            break;
        at = blank + 1;
    }
    return request;
}

// Serves buffered lines before it reads again, because one recv may bring several. At End an
// unfinished line is not handed over.
LineReader::Result LineReader::next(std::string& line) {
    for (;;) {
        size_t feed = pending.find('\n');
        if (feed != std::string::npos) {
            line.assign(pending, 0, feed);
            // Lines may carry PINs: the consumed bytes are wiped, not just dropped.
            OPENSSL_cleanse(pending.data(), feed + 1);
            pending.erase(0, feed + 1);
            return Result::Line;
        }
        if (pending.size() >= maxLineLength)
            return Result::TooLong;
        char chunk[4096];
        // The cap keeps pending within maxLineLength: with 65000 bytes held, at most 536 more are
        // asked for.
        ssize_t n = recv(fd, chunk, std::min(sizeof chunk, maxLineLength - pending.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Result::Error;
        if (n == 0)
            return Result::End;
        pending.append(chunk, n);
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a short send
        // leaves the rest for the next round.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace nexa::tokend
