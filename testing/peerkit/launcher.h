// Peers that a test talks to over the network: started by argument vector on a free port of
// 127.0.0.1, waited for until they answer, and stopped when the object goes away, also when the
// test fails or throws on the way.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peerkit {

// A TCP port of 127.0.0.1 that nothing listens on at the moment of the call.
int freePort();

// True once something listens on the TCP port of 127.0.0.1 (or of every address). It does not
// connect, so a peer that serves one connection only still has it for the test.
bool listeningOn(int port);

// The path of a python3 stand-in for a network peer, kept in testing/netpeers.
std::string standIn(const std::string& script);

class Peer {
public:
    using Readiness = std::function<bool(int port)>;

    // Starts the program with every "{port}" in its arguments replaced by a free port and waits
    // until ready(port) holds (by default: something listens on the port). A peer that exits
    // before that is started again on another port, twice at most; one that never gets ready
    // within the patience throws std::runtime_error. The peer's standard output goes to the
    // test's standard error.
    explicit Peer(const std::vector<std::string>& argv, Readiness ready = listeningOn,
                  std::chrono::milliseconds patience = std::chrono::seconds(15));
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    int port() const { return port_; }
    pid_t pid() const { return process->pid(); }
    // The peer's exit status once it ended; -1 while it runs.
    int exitStatus();
    // Waits until the peer ends by itself (a peer serving one connection), at most the patience;
    // its exit status, or -1 when it still runs.
    int waitForExit(std::chrono::milliseconds patience = std::chrono::seconds(10));

private:
    std::unique_ptr<ChildProcess> process;
    int port_ = 0;
    int status = -1;
};

}  // namespace peerkit
