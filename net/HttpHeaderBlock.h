// The header section of an HTTP answer, read line by line from a socket: the status line and the
// header lines as they came (CR and LF removed) and their lower-cased twins, in which names and
// values are matched. The section is bounded in lines and bytes, so a peer cannot make it grow
// without limit, and every line stays whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Socket;

class HttpHeaderBlock {
public:
    static constexpr size_t maxLines = NEXA_HTTP_HEADER_LINES;
    static constexpr size_t maxBytes = NEXA_HTTP_HEADER_BYTES;

    enum class Outcome { Read, Empty, TooLarge };

    // Reads up to the empty line that ends the section (or the end of the connection). Empty: not
    // a line came; TooLarge: the section passed a bound (what was read is dropped).
    Outcome read(Socket* socket);
    void clear();

    bool empty() const { return lines.empty(); }
    size_t count() const { return lines.size(); }
    const std::string& line(size_t i) const { return lines[i]; }
    const std::string& lowerLine(size_t i) const { return lower[i]; }

    // The number in the second word of the first line starting "http/1"; 200 when no line does;
    // nullopt when that word is not a number of three digits.
    std::optional<int> status() const;
    // The value, as sent, of the first header of that name (lower case, without the colon),
    // trimmed of blanks; nullopt without such a header.
    std::optional<std::string> value(const char* name) const;
    // The same, lower-cased.
    std::optional<std::string> lowerValue(const char* name) const;
    bool isHtml() const;
    // Content-Length: nullopt when absent; a value that is not a plain decimal number is taken as
    // absent too, and one beyond the 64-bit range as the largest value.
    std::optional<uint64_t> contentLength() const;

private:
    std::optional<size_t> find(const char* name) const;

    std::vector<std::string> lines;
    std::vector<std::string> lower;
};
