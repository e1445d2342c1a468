// What the network fuzz targets share: the input as what a peer sent before closing.
#pragma once

#include <cstddef>
#include <cstdint>

// Inputs beyond this are skipped: they must fit a socket's buffer at once.
constexpr size_t largestPeerInput = 1 << 16;

class Socket;

// One end of a connected pair whose other end has sent the bytes and closed; -1 for an input
// larger than largestPeerInput, which is skipped.
int peerThatSent(const uint8_t* data, size_t size);
// The same end adopted by the socket, with a time-out of one second; false for a skipped input.
bool adoptPeerThatSent(Socket* socket, const uint8_t* data, size_t size);
