// What a protocol client needs for one conversation with one server: the server's host and port, a
// Socket, the Buffer in which messages are encoded and received, and an optional Logger for
// receive errors. The Buffer is the connection's own or one the caller lends (and keeps).
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Logger;
class Socket;

class Connection {
public:
    // Longest host kept; a longer one leaves the host empty, so nothing is ever connected to a
    // truncated name.
    static constexpr size_t maxHost = 127;
    static constexpr uint32_t defaultCapacity = 4096;

    Connection();
    explicit Connection(Buffer* buffer);
    explicit Connection(const char* host);
    Connection(Buffer* buffer, const char* host);
    Connection(const char* host, uint16_t port);
    Connection(Buffer* buffer, const char* host, uint16_t port);
    Connection(const char* host, uint16_t port, uint32_t capacity);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A null buffer changes nothing; otherwise the given one is used (borrowed) from now on.
    void setBuffer(Buffer* buffer);
    void setLogger(Logger* logger) { logger_ = logger; }
    // Clears the buffer, connects to host and port when a host is set; 255 when connected.
    unsigned char connect();
    // Takes the host (empty when too long), then connects as connect does.
    unsigned char connectTo(const char* host);
    void close();
    void setTimeout(long seconds);
    long getTimeout() const;

    const char* getHost() const { return host; }
    uint16_t getPort() const { return port; }
    Buffer* getBuffer() const { return buffer; }

protected:
    Socket* socket() const { return socket_.get(); }
    Logger* logger() const { return logger_; }

private:
    void setHost(const char* text);

    std::unique_ptr<Buffer> own;
    char host[maxHost + 1] = {};
    uint16_t port = 0;
    std::unique_ptr<Socket> socket_;
    Buffer* buffer = nullptr;
    Logger* logger_ = nullptr;
};
