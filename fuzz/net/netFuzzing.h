// What the network fuzz targets share: the input as what a peer sent before it stopped writing.
#pragma once

#include <cstddef>
#include <cstdint>

// Inputs beyond this are skipped: they must fit a socket's buffer at once.
constexpr size_t largestPeerInput = 1 << 16;

class Socket;

// A connected pair whose server end has sent the input and shut its writing side. The server end
// stays open until this goes, taking what the client writes, so a client that writes before it
// reads (a SOCKS or SMTP dialogue) still reads the answers.
class PeerThatSent {
public:
    // Nothing is connected for an input larger than largestPeerInput, which is skipped.
    PeerThatSent(const uint8_t* data, size_t size);
    PeerThatSent(const PeerThatSent&) = delete;
    PeerThatSent& operator=(const PeerThatSent&) = delete;
    ~PeerThatSent();

    // The client end, handed over to the caller (who closes it); -1 for a skipped input.
    int takeClientEnd();
    // The client end adopted by the socket, with a time-out of one second; false when skipped.
    bool adoptInto(Socket* socket);

private:
    int client = -1;
    int server = -1;
};

// The same for targets that keep only the client end: the server end of the latest call stays
// open until the next call. The client end (the caller closes it) or -1 for a skipped input.
int peerThatSent(const uint8_t* data, size_t size);
// That client end adopted by the socket, with a time-out of one second; false when skipped.
bool adoptPeerThatSent(Socket* socket, const uint8_t* data, size_t size);
