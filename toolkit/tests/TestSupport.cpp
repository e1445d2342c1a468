/*
 * Gives the tests file access, hex conversion and peer programs. Programs start through fork and
 * execChild, wired by pipes whose leftover ends close themselves. runCommand feeds one input and
 * gathers both outputs until they end, then reaps the child; runOk and the openssl helpers build
 * on it, passing results through files in a TempDir. ChildProcess instead keeps its child running
 * and buffers partial lines between reads, so its destructor or wait must reap it.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Owns both ends of a pipe: 0 is read, 1 is written. An end set to -1 is closed or handed over, so
// closing it again does nothing.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec drops the original descriptors in the child at exec, while the dup2 copies
        // survive. Without it the child would hold the write end of its own input and never see
        // that input end.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
    // Moves ownership to the caller; the destructor then skips this end.
    int take(int i) {
        int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

// In the child: wire the standard descriptors and run the program; never returns.
[[noreturn]] void execChild(const std::vector<std::string>& argv, int in, int out, int err) {
    dup2(in, 0);
    dup2(out, 1);
    // A negative err leaves the child writing to the test's own standard error.
    if (err >= 0)
        dup2(err, 2);
    // The pointers refer to the strings in argv, and execvp needs the list to end in a null
    // pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
}

// Reaps the child, retrying when a signal interrupts the wait. A child killed by a signal gives
// -1.
int exitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nexa-toolkit-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp");
    dir = buf.data();
}

TempDir::~TempDir() {
    runCommand({"rm", "-rf", dir});
}

Bytes readFileBytes(const std::string& path) {
    // A file that cannot be opened reads as empty bytes.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), std::streamsize(bytes.size()));
}

void writeFileText(const std::string& path, const std::string& text) {
    writeFileBytes(path, bytesOf(text));
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Skips whatever is not a hex digit, so "17 0C" gives 0x17 and 0x0C; an odd last digit is ignored.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string toHex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// Serves all three pipes from one poll loop, so neither side can block on a full pipe while the
// other waits for it.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    Pipe in, out, err;
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0)
        execChild(argv, in.fds[0], out.fds[1], err.fds[1]);
    // The parent must drop its copies of the child's ends, or the outputs would never reach end of
    // file.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    CommandResult result;
    size_t sent = 0;
    // No input means immediate end of input for the child. Otherwise writes are non-blocking, so a
    // large input goes out in pieces while the outputs are still drained.
    if (input.empty())
        in.closeEnd(1);
    else
        fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out.fds[0], err.fds[0]})
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        if (in.fds[1] >= 0)
            fds[n++] = {in.fds[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in.fds[1]) {
                ssize_t put = write(in.fds[1], input.data() + sent, input.size() - sent);
                if (put > 0)
                    sent += size_t(put);
                if (put < 0 || sent == input.size())
                    in.closeEnd(1);
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            bool isOut = fds[i].fd == out.fds[0];
            // Zero bytes or an error ends this stream; the loop stops once both are closed.
            if (got > 0)
                (isOut ? result.out : result.err).append(buf, size_t(got));
            else
                (isOut ? out : err).closeEnd(0);
        }
    }
    // Input may still be open if the outputs ended first; a child reading it would keep the wait
    // below from returning.
    in.closeEnd(1);
    result.status = exitStatus(pid);
    return result;
}

std::string runOk(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult r = runCommand(argv, input);
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    // A failure is recorded but does not stop the test, so the output is returned either way.
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    return r.out;
}

Bytes opensslGenstr(const std::string& genstr) {
    TempDir dir;
    runOk({"openssl", "asn1parse", "-genstr", genstr, "-noout", "-out", dir.file("der")});
    return readFileBytes(dir.file("der"));
}

Bytes opensslGenconf(const TempDir& dir, const std::string& config) {
    writeFileText(dir.file("genconf.cnf"), config);
    runOk({"openssl", "asn1parse", "-genconf", dir.file("genconf.cnf"), "-noout", "-out",
           dir.file("genconf.der")});
    return readFileBytes(dir.file("genconf.der"));
}

TestSigner makeTestSigner(const TempDir& dir) {
    TestSigner s{dir.file("signer.pem"), dir.file("signer.key")};
    runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", s.key, "-out", s.certificate, "-subj", "/CN=Nexa Test Signer",
           "-days", "2"});
    return s;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    Pipe in, out;
    child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0)
        execChild(argv, in.fds[0], out.fds[1], -1);
    // The ends not taken here are the child's, and close when the constructor returns.
    toChild = in.take(1);
    fromChild = out.take(0);
}

ChildProcess::~ChildProcess() {
    // After wait the child is -1; passing that to kill would signal every process it may reach.
    if (child > 0) {
        kill(child, SIGKILL);
        exitStatus(child);
    }
    if (toChild >= 0)
        close(toChild);
    if (fromChild >= 0)
        close(fromChild);
}

void ChildProcess::send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(toChild, text.data(), text.size()), ssize_t(text.size()));
}

// One read may bring several lines or part of one, so bytes after the newline stay in pending:
// "a\nb" returns "a" and keeps "b".
std::string ChildProcess::readLine() {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char buf[256];
        ssize_t got = read(fromChild, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        // At the end of the output an unfinished last line is returned once, then empty strings.
        if (got <= 0) {
            std::string rest;
            rest.swap(pending);
            return rest;
        }
        pending.append(buf, size_t(got));
    }
}

int ChildProcess::wait() {
    // Closing first lets a child that reads until end of input finish; otherwise the wait could
    // last forever.
    if (toChild >= 0)
        close(toChild);
    toChild = -1;
    int status = exitStatus(child);
    child = -1;
    return status;
}
