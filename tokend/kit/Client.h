// The client side of the daemon protocol (Host.h): one connection, one request line, one answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nexa::tokend {

struct Answer {
    bool ok = false;
    std::vector<std::string> words;  // after "OK", or class and code after "ERR"
    std::string errorClass() const { return words.size() > 0 ? words[0] : std::string(); }
    long long errorCode() const;
};

class Client {
public:
    // Connects to the socket; throws Security::UnixError with connect's errno.
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Sends one line and reads the answer; throws Security::UnixError when the daemon hangs up.
    Answer request(const std::string& line);

private:
    int fd = -1;
};

}  // namespace nexa::tokend
