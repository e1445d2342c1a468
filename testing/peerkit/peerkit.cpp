/*
 * Starts programs and moves their data, and holds the file and hex helpers that tests use around
 * them. A run builds an environment, spawns the program on pipe ends, closes the parent's copies
 * of the child's ends, lets exchange pump all streams together, and only then reaps the child.
 * That order matters: a copy left open hides the end of a stream, and waiting first could block
 * forever on a full pipe. ChildProcess keeps its pipe ends and pid across calls instead, with
 * unread text in a buffer.
 */
#include "testing/peerkit/peerkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace peerkit {

namespace {

// Owns one descriptor and closes it on destruction; -1 means none. Code that hands the descriptor
// on sets fd to -1 so that it is not closed twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these ends out of every spawned program. The copies that dup2 makes
        // on 0, 1 and 2 do not carry the flag, so a child gets just those.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        read.fd = fds[0];
        write.fd = fds[1];
    }
};

// The test's environment with the given "NAME=value" entries in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& entry : extra) {
        // The name keeps its "=", so that replacing "PATH=" leaves an entry such as "PATH_INFO="
        // alone.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

// The result points into the given strings, which must outlive it unchanged; the closing null ends
// the list as exec expects.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (const auto& s : strings)
        p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

// Starts a program with the given descriptors as its standard input, output and error (-1: the
// test's own).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
            int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    auto args = pointers(argv), envp = pointers(env);
    pid_t pid;
    // posix_spawnp returns its error code rather than setting errno; the actions are released
    // before either outcome.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Blocks until the child ends and reaps it, so it may be called once for a pid. A child killed by
// signal 9 gives 128 + 9 = 137.
int exitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A write to a program that has stopped reading fails with EPIPE instead of ending the test with
// SIGPIPE: the signal is held for this thread while writing and a pending one is taken back.
ssize_t writeHoldingSigpipe(int fd, const void* data, size_t length) {
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EPIPE) {
        // A zero timeout takes the pending signal without waiting. It has to go before the old
        // mask returns, or SIGPIPE would be delivered then.
        const timespec none{};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
        // sigtimedwait may have changed errno, and callers tell a closed pipe from a retry by it.
        errno = EPIPE;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n;
}

// Feeds the input and collects the output and error pipes until both close.
void exchange(Fd& in, const std::string& input, Fd& out, Fd* err, ProgramResult& result) {
    size_t written = 0;
    // With no input the pipe is closed at once, so a program that reads to the end does not hang.
    // Otherwise writing must not block: a program stuck on its own full output pipe would never
    // drain the input, and both sides would wait.
    if (input.empty())
        in.reset();
    else
        fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    // Only the output pipes keep the loop going; input the program never read is dropped when they
    // close, and the caller then closes the input pipe.
    while (out.fd >= 0 || (err && err->fd >= 0)) {
        // The arrays run in parallel and are rebuilt each round from the descriptors still open; a
        // null sink marks the input pipe.
        pollfd fds[3];
        Fd* owners[3];
        std::string* sinks[3];
        nfds_t n = 0;
        for (auto [fd, sink] : {std::pair{&out, &result.output}, std::pair{err, &result.error}})
            if (fd && fd->fd >= 0) {
                owners[n] = fd;
                sinks[n] = sink;
                fds[n++] = {fd->fd, POLLIN, 0};
            }
        if (in.fd >= 0) {
            owners[n] = &in;
            sinks[n] = nullptr;
            fds[n++] = {in.fd, POLLOUT, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, including a hang-up or an error, so that the read or write below
            // finds the end and closes the descriptor.
            if (!fds[i].revents)
                continue;
            if (!sinks[i]) {
                const ssize_t put =
                    writeHoldingSigpipe(in.fd, input.data() + written, input.size() - written);
                if (put > 0)
                    written += size_t(put);
                // Closing after the last byte gives the program its end of input. EAGAIN and EINTR
                // keep the rest for a later round; other errors, such as EPIPE, give up on it.
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    in.reset();
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, size_t(got));
            else if (got == 0 || errno != EINTR)
                owners[i]->reset();
        }
    }
}

}  // namespace

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nexa-test.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

template <class Out>
Out readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The template's body is visible only here, so these instantiations are the ones other files can
// link to; another result type needs its own line.
template Bytes readFile<Bytes>(const std::filesystem::path&);
template std::string readFile<std::string>(const std::filesystem::path&);

void writeFile(const std::filesystem::path& path, const void* data, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(length));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string toHex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// high holds the first digit of a pair, or -1 between pairs. For "3B", 3 is kept, then 3 << 4 | 11
// gives 0x3B. Separators pass only between pairs, so "3B 02" is two bytes while "3 B" throws, as
// does a digit left over at the end.
template <class Out>
Out fromHex(const std::string& digits) {
    Out out;
    int high = -1;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if ((c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':') && high < 0)
            continue;
        else
            throw std::invalid_argument("not hex: " + digits);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<typename Out::value_type>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex: " + digits);
    return out;
}
template Bytes fromHex<Bytes>(const std::string&);
template std::string fromHex<std::string>(const std::string&);

ProgramResult run(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& environment, StandardError errors) {
    const auto env = environmentWith(environment);
    Pipe in, out, err;
    const bool apart = errors == StandardError::Apart;
    // Sharing one pipe for both streams keeps the program's output and error text in the order it
    // was written.
    const pid_t pid =
        spawn(argv, env, in.read.fd, out.write.fd, apart ? err.write.fd : out.write.fd);
    // The child has its own copies now; while the parent held a write end, the output pipes would
    // never report their end.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (!apart)
        err.read.reset();
    ProgramResult result;
    exchange(in.write, input, out.read, apart ? &err.read : nullptr, result);
    in.write.reset();
    result.status = exitStatus(pid);
    return result;
}

// The error text of all stages is gathered through one shared pipe. All stages run at once and are
// reaped in order, so the last assignment leaves the last stage's status.
ProgramResult runPipeline(const std::vector<std::vector<std::string>>& stages,
                          const std::string& input) {
    const auto env = environmentWith({});
    Pipe in, err;
    std::vector<pid_t> pids;
    Fd next;
    int stageInput = in.read.fd;
    for (size_t i = 0; i < stages.size(); ++i) {
        Pipe link;
        pids.push_back(spawn(stages[i], env, stageInput, link.write.fd, err.write.fd));
        // The stage just started holds its own copy of this read end. Dropping ours lets the stage
        // before it notice when its reader goes away; the new link's write end closes with the
        // loop body, so the next stage sees the end of its input.
        next.reset();
        next.fd = link.read.fd;
        link.read.fd = -1;
        stageInput = next.fd;
    }
    in.read.reset();
    err.write.reset();
    ProgramResult result;
    exchange(in.write, input, next, &err.read, result);
    in.write.reset();
    for (pid_t pid : pids)
        result.status = exitStatus(pid);
    return result;
}

std::string runOk(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& environment) {
    const ProgramResult r = run(argv, input, environment);
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    // An expectation, not an assertion: the test is marked as failed but goes on with the output
    // returned below.
    EXPECT_EQ(r.status, 0) << line << "\n" << r.error;
    return r.output;
}

std::string firstWord(const std::string& output) {
    std::istringstream in(output);
    std::string word;
    in >> word;
    return word;
}

std::vector<std::string> sanitizerEnvironment() {
    const std::string runtime = NEXA_ASAN_RUNTIME;
    if (runtime.empty())
        return {};
    const char* options = std::getenv("ASAN_OPTIONS");
    // detect_leaks comes last because a later option overrides an earlier one, whatever the
    // caller's ASAN_OPTIONS say.
    return {"LD_PRELOAD=" + runtime + " " NEXA_CXX_RUNTIME,
            std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Output output) {
    Pipe in, out;
    const bool piped = output == Output::Piped;
    // Without piping, the child's standard output becomes a copy of the test's descriptor 2; its
    // standard error is inherited either way.
    child = spawn(argv, environmentWith({}), in.read.fd, piped ? out.write.fd : 2, -1);
    toChild = in.write.fd;
    // Ownership passes to the object, so the Pipe must not close this end when the constructor
    // returns.
    in.write.fd = -1;
    if (piped) {
        fromChild = out.read.fd;
        out.read.fd = -1;
    }
}

ChildProcess::~ChildProcess() {
    // After wait() child is -1, and kill(-1) would signal every process the user may signal.
    if (child > 0) {
        kill(child, SIGKILL);
        exitStatus(child);
    }
    if (toChild >= 0)
        close(toChild);
    if (fromChild >= 0)
        close(fromChild);
}

// The pipe is blocking here, so this waits for a slow reader and loops over partial writes.
bool ChildProcess::write(const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = writeHoldingSigpipe(toChild, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

void ChildProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_TRUE(write(text.data(), text.size())) << line;
}

// One read can bring several lines or part of one, so the surplus stays in pending. Output "a\nb"
// gives "a", then "b" at the end of the stream, then empty strings; an empty line in the output
// looks the same as the end.
std::string ChildProcess::readLine() {
    for (;;) {
        const size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char buffer[256];
        const ssize_t got = read(fromChild, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::string rest;
            rest.swap(pending);
            return rest;
        }
        pending.append(buffer, size_t(got));
    }
}

// Closing the input first lets a program that reads to the end finish; otherwise both would wait.
// Setting both members to -1 keeps the destructor from closing the descriptor or signalling the
// pid again, while fromChild stays open for readLine.
int ChildProcess::wait() {
    if (toChild >= 0)
        close(toChild);
    toChild = -1;
    const int status = exitStatus(child);
    child = -1;
    return status;
}

}  // namespace peerkit
