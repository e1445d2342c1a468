/*
 * Connects to a daemon's Unix socket and exchanges one text line for another. The constructor
 * yields a connected socket or throws; request writes the line, waits for the answer, checks its
 * first word and splits the rest at blanks into the Answer.
 */
#include "tokend/kit/Client.h"

#include "tokend/kit/Errors.h"
#include "tokend/kit/Protocol.h"

#include <openssl/crypto.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nexa::tokend {

using Security::UnixError;

// Base 0 lets strtoll read the host's hex form: "ERR UNIX 0x2" leaves the words UNIX and 0x2, and
// the code is 2. Without a second word it is 0.
long long Answer::errorCode() const {
    return words.size() > 1 ? std::strtoll(words[1].c_str(), nullptr, 0) : 0;
}

Client::Client(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        throw UnixError(ENAMETOOLONG);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        UnixError::throwMe();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        close(fd);
        fd = -1;
        throw UnixError(err);
    }
}

Client::~Client() {
    if (fd >= 0)
        close(fd);
}

Answer Client::request(const std::string& line) {
    std::string out = line + "\n";
    bool sent = writeAll(fd, out);
    // A request can carry a PIN, so the copy is cleared before a failed write can throw.
    OPENSSL_cleanse(out.data(), out.size());
    if (!sent)
        throw UnixError(EPIPE);
    LineReader reader(fd);
    std::string answerLine;
    if (reader.next(answerLine) != LineReader::Result::Line)
        throw UnixError(ECONNRESET);
    Answer answer;
    std::string_view rest = answerLine;
    size_t blank = rest.find(' ');
    std::string_view head = rest.substr(0, blank);
    answer.ok = head == "OK";
    if (!answer.ok && head != "ERR")
        throw UnixError(EPROTO);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    while (!rest.empty()) {
        blank = rest.find(' ');
        answer.words.emplace_back(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    OPENSSL_cleanse(answerLine.data(), answerLine.size());
    return answer;
}

}  // namespace nexa::tokend
