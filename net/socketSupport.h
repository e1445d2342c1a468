// Helpers the socket operations share.
#pragma once

#include <netinet/in.h>

namespace socketSupport {

// Descriptors at or above this are closed at once: the listener registry holds this many.
constexpr int descriptorLimit = 1024;

// Waits until the descriptor is ready for the poll events, for at most the seconds (-1: no limit;
// interruptions do not lengthen the wait): 0 ready, 60 time-out, or errno.
int waitReady(int fd, short events, long seconds);
// A new descriptor kept: false (it is closed) when it is at or above the limit.
bool keep(int fd);
// The IPv4 address of a dotted text: true when it is one.
bool dottedAddress(const char* text, in_addr* address);
// The first IPv4 address of a dotted text or a name; false when none is found.
bool lookUp(const char* host, in_addr* address);

}  // namespace socketSupport
