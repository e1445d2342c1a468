/*
 * Collects the header section of an HTTP answer and answers questions about it. read fills two
 * vectors in step, the lines as sent and their lower-cased twins; the lookups search the twins and
 * take the value from either vector by the same index. The other queries only interpret those
 * lines, so read must have run first: on a cleared block status gives 200 and the lookups find
 * nothing.
 */
#include "HttpHeaderBlock.h"

#include "Socket.h"

#include <cctype>
#include <cstring>

namespace {

// Changes bytes one for one and keeps the length, so an offset in a lowered line fits the original
// too. The cast keeps bytes above 0x7F from reaching tolower as negative values.
std::string lowered(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

void HttpHeaderBlock::clear() {
    lines.clear();
    lower.clear();
}

// One byte per read, so the socket stays at the first byte of the body.
HttpHeaderBlock::Outcome HttpHeaderBlock::read(Socket* socket) {
    clear();
    std::string current;
    size_t total = 0;
    for (;;) {
        unsigned char c;
        uint32_t got = 0;
        // A failed receive ends the section just as a closed connection does; the lines read
        // before it are kept.
        if (socket->receiveSome(&c, 1, &got) != 0 || got == 0)
            break;
        if (++total > maxBytes) {
            clear();
            return Outcome::TooLarge;
        }
        if (c == '\r')
            continue;
        if (c != '\n') {
            current.push_back(char(c));
            continue;
        }
        if (current.empty())
            break;
        if (lines.size() == maxLines) {
            clear();
            return Outcome::TooLarge;
        }
        lines.push_back(current);
        lower.push_back(lowered(current));
        current.clear();
    }
    // Keeps a last line that the connection cut off before its LF.
    if (!current.empty() && lines.size() < maxLines) {
        lines.push_back(current);
        lower.push_back(lowered(current));
    }
    return lines.empty() ? Outcome::Empty : Outcome::Read;
}

std::optional<int> HttpHeaderBlock::status() const {
    for (const std::string& text : lower) {
        if (text.compare(0, 6, "http/1") != 0)
            continue;
        // In "http/1.1 404 not found" the blank is at index 8 and the digits start at 9, giving 4,
        // 40, 404; a fourth digit, as in "2000", is refused below.
        const size_t blank = text.find(' ');
        if (blank == std::string::npos)
            return std::nullopt;
        const size_t start = text.find_first_not_of(' ', blank);
        if (start == std::string::npos || text.size() < start + 3)
            return std::nullopt;
        int code = 0;
        for (size_t i = start; i < start + 3; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                return std::nullopt;
            code = code * 10 + (text[i] - '0');
        }
        if (text.size() > start + 3 && text[start + 3] != ' ')
            return std::nullopt;
        return code;
    }
    return 200;
}

std::optional<size_t> HttpHeaderBlock::find(const char* name) const {
    const size_t n = std::strlen(name);
    // The colon must follow the name directly, so "content" does not match "content-length: 5".
    for (size_t i = 0; i < lower.size(); ++i)
        if (lower[i].size() > n && lower[i].compare(0, n, name) == 0 && lower[i][n] == ':')
            return i;
    return std::nullopt;
}

std::optional<std::string> HttpHeaderBlock::value(const char* name) const {
    const auto i = find(name);
    if (!i)
        return std::nullopt;
    return trimmed(lines[*i].substr(std::strlen(name) + 1));
}

std::optional<std::string> HttpHeaderBlock::lowerValue(const char* name) const {
    const auto i = find(name);
    if (!i)
        return std::nullopt;
    return trimmed(lower[*i].substr(std::strlen(name) + 1));
}

bool HttpHeaderBlock::isHtml() const {
    const auto type = lowerValue("content-type");
    return type && type->find("text/html") != std::string::npos;
}

std::optional<uint64_t> HttpHeaderBlock::contentLength() const {
    const auto text = lowerValue("content-length");
    if (!text || text->empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : *text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying: with n at 1844674407370955161 a digit 5 still fits, while a
        // digit 6 saturates to UINT64_MAX, where later digits leave it.
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}
