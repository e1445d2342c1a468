/*
 * Runs network peers for tests on loopback ports. Peer takes a port from freePort, writes it into
 * the arguments, starts a ChildProcess and polls the readiness check, by default listeningOn,
 * which reads the kernel's socket table. Peer reaps its program itself in exitStatus, so the
 * cached status and the ChildProcess must agree on who still owns the pid.
 */
#include "testing/peerkit/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace peerkit {

namespace {

// The search resumes where the port was put in, and digits cannot contain the mark, so the loop
// ends: with port 4000, "{port}:{port}" becomes "4000:4000".
std::vector<std::string> withPort(const std::vector<std::string>& argv, int port) {
    std::vector<std::string> out;
    const std::string mark = "{port}";
    for (std::string arg : argv) {
        for (size_t at = arg.find(mark); at != std::string::npos; at = arg.find(mark, at))
            arg.replace(at, mark.size(), std::to_string(port));
        out.push_back(arg);
    }
    return out;
}

}  // namespace

// /proc/net/tcp lists a listening socket on the port of 127.0.0.1 or 0.0.0.0.
bool listeningOn(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    char wanted[2][16];
    snprintf(wanted[0], sizeof wanted[0], "0100007F:%04X", port);
    snprintf(wanted[1], sizeof wanted[1], "00000000:%04X", port);
    while (std::getline(table, line)) {
        char local[64], remote[64];
        unsigned state;
        if (sscanf(line.c_str(), "%*s %63s %63s %x", local, remote, &state) != 3)
            continue;
        // State 0A is TCP's listening state; a connection that merely uses the port does not
        // count.
        if (state == 0x0A && (local == std::string(wanted[0]) || local == std::string(wanted[1])))
            return true;
    }
    return false;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The port is
// free again once the socket closes, so another program may take it before the peer does; Peer's
// further attempts cover that.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("no socket for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(fd);
    if (!bound)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

std::string standIn(const std::string& script) {
    return std::string(NEXA_SOURCE_DIR) + "/testing/netpeers/" + script;
}

Peer::Peer(const std::vector<std::string>& argv, Readiness ready,
           std::chrono::milliseconds patience) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        process = std::make_unique<ChildProcess>(withPort(argv, port_),
                                                 ChildProcess::Output::ToStandardError);
        // Clears the status of the attempt before, which exitStatus would otherwise return for the
        // new process.
        status = -1;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (exitStatus() < 0 && std::chrono::steady_clock::now() < deadline) {
            if (ready(port_))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still running here means the patience ran out, which another port would not cure; only
        // an early exit leads to another attempt.
        if (exitStatus() < 0)
            break;
    }
    process.reset();
    throw std::runtime_error("peer " + argv.at(0) + " did not get ready");
}

Peer::~Peer() = default;

int Peer::waitForExit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (exitStatus() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exitStatus();
}

// WNOHANG makes waitpid return 0 while the peer runs, so the status stays -1. A peer ended by
// signal 9 gives 137.
int Peer::exitStatus() {
    if (status >= 0 || !process)
        return status;
    int raw = 0;
    if (waitpid(process->pid(), &raw, WNOHANG) == process->pid()) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        // Reaped here: the process object must not signal the pid again.
        process->wait();
    }
    return status;
}

}  // namespace peerkit
