/*
 * Keeps one socket, one host and port, and one current buffer together for a protocol client.
 * Constructors end in one of two forms: a lent or default-sized buffer, or an own buffer of a
 * given capacity. Both connect and close empty the current buffer, so received data must be taken
 * out before either call.
 */
#include "Connection.h"

#include "Buffer.h"
#include "Socket.h"

#include <cstring>

Connection::Connection() : Connection(nullptr, nullptr, 0) {}

Connection::Connection(Buffer* lent) : Connection(lent, nullptr, 0) {}

Connection::Connection(const char* host) : Connection(nullptr, host, 0) {}

Connection::Connection(Buffer* lent, const char* host) : Connection(lent, host, 0) {}

Connection::Connection(const char* host, uint16_t port) : Connection(nullptr, host, port) {}

Connection::Connection(Buffer* lent, const char* text, uint16_t number)
    : port(number), socket_(std::make_unique<Socket>()), buffer(lent) {
    if (!buffer) {
        own = std::make_unique<Buffer>(defaultCapacity);
        buffer = own.get();
    }
    setHost(text);
}

// own is declared before buffer in the class and so is initialised first, which own.get() relies
// on.
Connection::Connection(const char* text, uint16_t number, uint32_t capacity)
    : own(std::make_unique<Buffer>(capacity)),
      port(number),
      socket_(std::make_unique<Socket>()),
      buffer(own.get()) {
    setHost(text);
}

Connection::~Connection() = default;

void Connection::setHost(const char* text) {
    host[0] = 0;
    if (text && std::strlen(text) <= maxHost)
        std::strcpy(host, text);
}

void Connection::setBuffer(Buffer* lent) {
    // Passing the current buffer must stop here: when it is the connection's own, the reset below
    // would free it.
    if (!lent || lent == buffer)
        return;
    own.reset();
    buffer = lent;
}

unsigned char Connection::connect() {
    buffer->clear();
    if (host[0])
        socket_->connect(host, port);
    return socket_->isConnected();
}

unsigned char Connection::connectTo(const char* text) {
    setHost(text);
    return connect();
}

void Connection::close() {
    buffer->clear();
    socket_->close();
}

void Connection::setTimeout(long seconds) {
    socket_->setTimeout(seconds);
}

long Connection::getTimeout() const {
    return socket_->getTimeout();
}
