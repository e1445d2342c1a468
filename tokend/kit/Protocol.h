// The line protocol between a token daemon and its clients. A request is one line of words
// separated by single blanks: the command, its positional arguments, then options "name=value".
// Bytes travel as hex digits, texts percent-encoded (every byte outside letters, digits and
// ".-_~" as %XX), so no word holds a blank, a line feed or a NUL. The answer is one line:
// "OK" followed by words, or "ERR <class> <code>".
#pragma once

#include "tokend/kit/Token.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nexa::tokend {

// The longest line either side accepts, line feed included.
constexpr size_t maxLineLength = 65536;

std::string percentEncode(std::string_view text);
// Throws UnixError(EINVAL) on a '%' not followed by two hex digits or a byte that
// percentEncode would have escaped.
std::string percentDecode(std::string_view word);

std::string hexEncode(const unsigned char* data, size_t length);
template <class Container>
std::string hexEncode(const Container& bytes) {
    return hexEncode(bytes.data(), bytes.size());
}
// Throws UnixError(EINVAL) on an odd count or a character that is no hex digit.
Tokend::Bytes hexDecode(std::string_view word);
Tokend::SecretBytes hexDecodeSecret(std::string_view word);

struct Request {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;

    // The positional argument i; throws UnixError(EINVAL) when it is missing.
    const std::string& arg(size_t i) const;
    // A number in C syntax (decimal, 0x…); throws UnixError(EINVAL) when malformed.
    static int64_t number(const std::string& word);
};

// Throws UnixError(EINVAL) on an empty line, doubled blanks or a control byte.
Request parseRequest(std::string_view line);

// Reads lines from a socket into a bounded buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd) {}
    enum class Result { Line, End, TooLong, Error };
    // One line without its line feed (a CR before it stays).
    Result next(std::string& line);

private:
    int fd;
    std::string pending;
};

// Writes every byte, retrying after interruptions; false on any other failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace nexa::tokend
