// The emulated HID reader chip of the token compiled: the same device as hid_chip.py, for runs
// where the chip's own cost should be that of reader firmware rather than of a Python loop.
//
//     hid_chip LOG [--t0] [--unix PATH]
//
// Towards the card (testing/pcsc/card_emulator.py) it plays vsmartcard-vpcd's side on a free port
// of 127.0.0.1: 2-byte big-endian length + message; 1-byte controls 0 power off, 1 power on, 4
// "send your ATR"; longer messages are APDUs. Towards the host it takes the drop-in hidapi
// (hidapi_dropin.cpp) on a second port and, with --unix, on a Unix stream socket: every open
// device is one connection greeted with an empty message (refused while the device is gone), each
// hid_write buffer arrives framed the same way, and every 64-byte input report goes framed to every
// open connection, the asker's copy last. The first line on standard output is "ports CARD HID".
// Commands: marker 01, INS, length big-endian, data; answers: 01, status, length, data, cut into
// 64-byte reports. Each command message is logged to LOG as "hid <hex>" before it is answered.
// Control lines on standard input, each acknowledged with "ok": "gone", "back", "mute", "status
// XX", "announce N", "cardtype 12|13"; "card" answers "ok" while a card is connected, else "none";
// anything else "unknown <line>". The chip ends when its standard input closes. The card cannot sit
// inside this chip's process (hid_chip.py's --card-inside): it always comes over the TCP port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "hid_chip: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

Bytes framed(const uint8_t* data, size_t size) {
    Bytes out{uint8_t(size >> 8), uint8_t(size)};
    out.insert(out.end(), data, data + size);
    return out;
}

bool sendAll(int fd, const Bytes& data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// One framed message from a peer that speaks only when asked: mostly a single receive.
std::optional<Bytes> readFrame(int fd) {
    Bytes data;
    uint8_t buffer[4096];
    size_t size = 2;
    while (data.size() < size) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        data.insert(data.end(), buffer, buffer + n);
        if (data.size() >= 2)
            size = 2 + ((size_t(data[0]) << 8) | data[1]);
    }
    return Bytes(data.begin() + 2, data.begin() + long(size));
}

Fd tcpListener() {
    Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!server || bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(server.get(), 8))
        fail("cannot listen on 127.0.0.1");
    return server;
}

Fd unixListener(const std::string& path) {
    Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        fail("socket path too long");
    memcpy(address.sun_path, path.data(), path.size());
    if (!server || bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(server.get(), 8))
        fail("cannot listen on " + path);
    return server;
}

int portOf(const Fd& server) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

void noDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string hex(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Answer {
    uint8_t status;
    Bytes data;
};

struct Host {
    Fd fd;
    Bytes pending;  // bytes received and not yet served
    Bytes message;  // bytes of the message being written
    uint64_t order;
};

class Chip {
public:
    Chip(const std::string& log, int cardType, const std::string& unixPath)
        : cardListener_(tcpListener()), hidListener_(tcpListener()), cardType_(cardType) {
        log_ = Fd(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!log_)
            fail("cannot open " + log);
        if (!unixPath.empty())
            unixListener_ = unixListener(unixPath);
        poller_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    }

    int run() {
        watch(cardListener_.get(), [this] { cardArrives(); });
        watch(hidListener_.get(), [this] { hostOpens(hidListener_.get(), true); });
        if (unixListener_)
            watch(unixListener_.get(), [this] { hostOpens(unixListener_.get(), false); });
        watch(STDIN_FILENO, [this] { control(); });
        printf("ports %d %d\n", portOf(cardListener_), portOf(hidListener_));
        fflush(stdout);
        epoll_event events[64];
        for (;;) {
            const int n = epoll_wait(poller_.get(), events, 64, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("epoll_wait");
            for (int i = 0; i < n; ++i) {
                // A descriptor closed earlier in the same round has no handler any more.
                const auto handler = handlers_.find(events[i].data.u64);
                if (handler != handlers_.end())
                    handler->second();
                if (ended_)
                    return 0;
            }
        }
    }

private:
    // Handlers are keyed by a number never reused, so that a descriptor closed and reopened in the
    // same round of events does not get the old one's event.
    void watch(int fd, std::function<void()> handler) {
        const uint64_t key = nextKey_++;
        handlers_[key] = std::move(handler);
        keys_[fd] = key;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd, &event))
            fail("epoll_ctl");
    }

    void unwatch(int fd) {
        epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd, nullptr);
        handlers_.erase(keys_[fd]);
        keys_.erase(fd);
    }

    // ------------------------------------------------------------ the card side (vpcd's role)
    // The card's answer; with answer false an empty one once sent; none when there is no card
    // or the link broke (the card is dropped then).
    std::optional<Bytes> cardRequest(const Bytes& message, bool answer = true) {
        if (!card_)
            return std::nullopt;
        if (sendAll(card_.get(), framed(message.data(), message.size()))) {
            if (!answer)
                return Bytes();
            if (auto response = readFrame(card_.get()))
                return response;
        }
        dropCard();
        return std::nullopt;
    }

    void dropCard() {
        if (card_) {
            unwatch(card_.get());
            card_ = Fd();
            powered_ = false;
        }
    }

    void cardArrives() {
        Fd conn(accept4(cardListener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn)
            return;
        noDelay(conn.get());
        dropCard();
        card_ = std::move(conn);
        const int fd = card_.get();
        watch(fd, [this, fd] { cardLeaves(fd); });
    }

    // The card only speaks when asked: anything readable now is its departure.
    void cardLeaves(int fd) {
        if (!card_ || card_.get() != fd)
            return;
        uint8_t byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            return;
        dropCard();
    }

    // ------------------------------------------------------------ the host side
    void hostOpens(int server, bool tcp) {
        Fd conn(accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn || gone_)
            return;
        if (tcp)
            noDelay(conn.get());
        sendAll(conn.get(), Bytes{0, 0});  // the open is accepted
        const int fd = conn.get();
        hosts_[fd] = Host{std::move(conn), {}, {}, nextHost_++};
        watch(fd, [this, fd] { hostWrites(fd); });
    }

    void hostCloses(int fd) {
        if (!hosts_.count(fd))  // closed already, while answering or vanishing
            return;
        unwatch(fd);
        hosts_.erase(fd);
    }

    // One receive takes whatever the host has written; every whole message in it is served.
    void hostWrites(int fd) {
        if (!hosts_.count(fd))
            return;
        uint8_t buffer[4096];
        ssize_t n;
        do
            n = recv(fd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            hostCloses(fd);
            return;
        }
        hosts_[fd].pending.insert(hosts_[fd].pending.end(), buffer, buffer + n);
        while (hosts_.count(fd)) {
            Bytes& pending = hosts_[fd].pending;
            if (pending.size() < 2)
                return;
            const size_t size = 2 + ((size_t(pending[0]) << 8) | pending[1]);
            if (pending.size() < size)
                return;
            Bytes report(pending.begin() + 2, pending.begin() + long(size));
            pending.erase(pending.begin(), pending.begin() + long(size));
            hostReport(fd, report);
        }
    }

    void hostReport(int fd, const Bytes& report) {
        Bytes data = std::move(hosts_[fd].message);
        hosts_[fd].message.clear();
        if (!report.empty())
            data.insert(data.end(), report.begin() + 1, report.end());  // not the report id
        if (data.size() < 4) {
            if (!data.empty() && data[0] == 0x01)
                hosts_[fd].message = std::move(data);
            return;
        }
        const size_t total = 4 + ((size_t(data[2]) << 8) | data[3]);
        if (data.size() < total) {
            hosts_[fd].message = std::move(data);
            return;
        }
        const std::string line = "hid " + hex(data) + "\n";
        if (write(log_.get(), line.data(), line.size()) != ssize_t(line.size()))
            fail("cannot write the log");
        if (auto result = execute(data[1], Bytes(data.begin() + 4, data.begin() + long(total))))
            answer(*result, fd);
        if (gone_)
            vanish();
    }

    // The device node is gone: every open handle fails from now on, as hidraw's do.
    void vanish() {
        gone_ = true;
        while (!hosts_.empty())
            hostCloses(hosts_.begin()->first);
    }

    // Every open handle gets every report, as hidraw's do, in the order they opened; the asker's
    // copy goes last, so that when it has its answer every other handle has its copy queued.
    void answer(Answer result, int asker) {
        if (mute_) {
            mute_ = false;
            return;
        }
        if (status_) {
            result = {uint8_t(status_), {}};
            status_ = 0;
        }
        const size_t length = result.data.size() + size_t(announce_);
        announce_ = 0;
        Bytes message{0x01, result.status, uint8_t(length >> 8), uint8_t(length)};
        message.insert(message.end(), result.data.begin(), result.data.end());
        Bytes reports;
        for (size_t at = 0; at < message.size(); at += 64) {
            uint8_t report[64] = {};
            memcpy(report, message.data() + at, std::min<size_t>(64, message.size() - at));
            const Bytes one = framed(report, sizeof report);
            reports.insert(reports.end(), one.begin(), one.end());
        }
        std::vector<std::pair<uint64_t, int>> order;
        for (const auto& [fd, host] : hosts_)
            order.emplace_back(fd == asker ? UINT64_MAX : host.order, fd);
        std::sort(order.begin(), order.end());
        for (const auto& [_, fd] : order)
            if (hosts_.count(fd) && !sendAll(fd, reports))
                hostCloses(fd);
    }

    // ------------------------------------------------------------ the commands
    Bytes statusRecord() const {
        const uint8_t state = (card_ ? 1 : 0) | (powered_ ? 2 : 0);
        Bytes record(10, 0);
        record.insert(record.end(),
                      {0x20, 0x20, uint8_t(cardType_ >> 8), uint8_t(cardType_), 0, state});
        return record;
    }

    std::optional<Answer> execute(uint8_t ins, const Bytes& data) {
        switch (ins) {
        case 0x01:
            return Answer{0, statusRecord()};
        case 0x02:
        case 0x07:
        case 0x0B:
        case 0xFE:
        case 0xFF:
            return Answer{0, {}};
        case 0x0A:
            return Answer{
                0, Bytes(data.begin(), data.begin() + long(std::min<size_t>(4, data.size())))};
        case 0x80:
            return powerOn();
        case 0x81:
            cardRequest({0x00}, false);
            powered_ = false;
            return Answer{0, {}};
        case 0xA0:
        case 0xA1: {
            if (!powered_)
                return Answer{0xF6, {}};
            auto response = cardRequest(data);
            return response ? Answer{0, std::move(*response)} : Answer{0xFE, {}};
        }
        case 0xB0:
            gone_ = true;  // the device leaves HID mode
            return std::nullopt;
        default:
            return Answer{0xFF, {}};
        }
    }

    Answer powerOn() {
        if (!cardRequest({0x01}, false))
            return {0xFE, {}};
        auto atr = cardRequest({0x04});
        if (!atr)
            return {0xFE, {}};
        powered_ = true;
        return {0, std::move(*atr)};
    }

    // ------------------------------------------------------------ the test's control lines
    void control() {
        char buffer[1024];
        ssize_t n;
        do
            n = read(STDIN_FILENO, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ended_ = true;
            return;
        }
        input_.append(buffer, size_t(n));
        for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
            const std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            puts(obey(line).c_str());
            fflush(stdout);
        }
    }

    std::string obey(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words == std::vector<std::string>{"gone"})
            vanish();
        else if (words == std::vector<std::string>{"back"})
            gone_ = false;
        else if (words == std::vector<std::string>{"card"})
            return card_ ? "ok" : "none";
        else if (words == std::vector<std::string>{"mute"})
            mute_ = true;
        else if (words.size() == 2 && words[0] == "status" && number(words[1], 16, 0xFF, status_))
            ;
        else if (words.size() == 2 && words[0] == "announce" &&
                 number(words[1], 10, 0xFFFF, announce_))
            ;
        else if (words.size() == 2 && words[0] == "cardtype" &&
                 number(words[1], 10, 0xFFFF, cardType_))
            ;
        else
            return "unknown " + trimmed(line);
        return "ok";
    }

    static bool number(const std::string& word, int base, long most, long& out) {
        char* end = nullptr;
        errno = 0;
        const long value = strtol(word.c_str(), &end, base);
        if (errno || *end || value < 0 || value > most)
            return false;
        out = value;
        return true;
    }

    static std::string trimmed(const std::string& line) {
        const size_t first = line.find_first_not_of(" \t\r");
        const size_t last = line.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    }

    Fd cardListener_, hidListener_, unixListener_, log_, poller_, card_;
    std::map<int, Host> hosts_;
    std::map<uint64_t, std::function<void()>> handlers_;
    std::map<int, uint64_t> keys_;
    uint64_t nextKey_ = 1, nextHost_ = 0;
    std::string input_;
    bool powered_ = false, gone_ = false, mute_ = false, ended_ = false;
    long status_ = 0, announce_ = 0, cardType_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hid_chip LOG [--t0] [--unix PATH]\n");
        return 2;
    }
    int cardType = 13;
    std::string unixPath;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--t0")
            cardType = 12;
        else if (argument == "--unix" && i + 1 < argc)
            unixPath = argv[++i];
        else {
            fprintf(stderr, "hid_chip: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return Chip(argv[1], cardType, unixPath).run();
}
