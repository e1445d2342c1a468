/*
 * Shows the PIN dialogs by running a helper script in a child process and reading its reply from a
 * pipe. load_extplg looks for the script beside the module, keeps its path in szModulePath and
 * hands out the function table. gui_Request and gui_Message build the helper's arguments from that
 * path, so a successful load must come first. A HelperRun covers one child, from the spawn to the
 * wait in its destructor. Typed words pass through buffers that are wiped, and reach the caller
 * only once the reply has been accepted.
 */
#include "pkcs11/core/gui_plugin.h"

#include "pkcs11/core/clog.h"
#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/module_path.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

char szModulePath[256];

namespace {

GUI_PLUGIN gui_plugin = {0, gui_Request, gui_Message};

constexpr char kHelperSuffix[] = "_pin.py";

// A relative or empty setting falls back to the default: posix_spawn would resolve a relative path
// against the current directory of the host process.
std::string interpreterPath() {
    const auto configured = nexa::ReadModuleSetting("pininterpreter");
    if (configured && !configured->empty() && (*configured)[0] == '/')
        return *configured;
    return NEXA_PIN_INTERPRETER;
}

bool isRegularFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A word typed by the user: kept only in memory of its own, wiped when done.
class SecretWord {
public:
    // The capacity is fixed here and readWord writes by index, so the vector never reallocates and
    // leaves no unwiped copy of the word behind.
    explicit SecretWord(size_t capacity) : bytes_(capacity) {}
    ~SecretWord() {
        if (!bytes_.empty())
            explicit_bzero(bytes_.data(), bytes_.size());
    }
    SecretWord(const SecretWord&) = delete;
    SecretWord& operator=(const SecretWord&) = delete;
    std::vector<char>& bytes() { return bytes_; }
    // Needs a NUL within the bytes, which readWord writes on success, and an out buffer at least
    // as large as the capacity given to the constructor.
    void copyTo(char* out) const {
        std::memcpy(out, bytes_.data(), std::strlen(bytes_.data()) + 1);
    }

private:
    std::vector<char> bytes_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// One run of the helper with its standard output on a pipe. The answer is read before the child
// is waited for (a helper that writes more than a pipe holds must not block us), and only as far
// as needed: closing the pipe ends a helper that goes on writing.
class HelperRun {
public:
    struct Traces {
        const char *pipeFailed, *spawning, *spawnFailed, *spawned, *reading;
    };

    HelperRun() = default;
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;
    ~HelperRun() {
        // The answer passed through here on its way to the caller: it holds the typed PIN.
        explicit_bzero(buffer_.get(), kReadSize);
        // The read end is closed before the wait. A helper blocked on a full pipe would otherwise
        // never exit, and waitpid would never return. After a failed start both members are still
        // -1 and neither step runs.
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // The argv pointers borrow from args, which has to live only until the spawn returns; its
    // first element is the program to run. fd_ and pid_ are set on success alone, so the
    // destructor has nothing to undo otherwise.
    bool start(const Traces& traces, const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child. The copy that dup2
        // makes as standard output does not carry the flag and survives.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            cLogTracef(traces.pipeFailed, errno);
            return false;
        }
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        SpawnActions actions;
        posix_spawn_file_actions_adddup2(&actions.actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        SpawnAttributes attributes;
        // A child inherits the caller's blocked signals and an ignored SIGPIPE. The helper is
        // started with an empty mask and the default SIGPIPE action, whatever the host program has
        // set.
        sigset_t none, pipeSignal;
        sigemptyset(&none);
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes.attributes, &none);
        posix_spawnattr_setsigdefault(&attributes.attributes, &pipeSignal);
        posix_spawnattr_setflags(&attributes.attributes,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        cLogTracef(traces.spawning);
        pid_t pid = -1;
        // posix_spawn, not posix_spawnp: the interpreter is an absolute path, never one from PATH.
        const int rc = posix_spawn(&pid, argv[0], &actions.actions, &attributes.attributes,
                                   argv.data(), environ);
        // While the parent held a write end too, read would never report the end of the helper's
        // output.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            cLogTracef(traces.spawnFailed, rc);
            return false;
        }
        cLogTracef(traces.spawned);
        pid_ = pid;
        fd_ = fds[0];
        cLogTracef(traces.reading, int(pid));
        return true;
    }

    // Refills the buffer once its bytes are used up; end of output and a read error both give EOF.
    // The cast returns a byte such as 0xFF as 255, distinct from EOF and within the range isspace
    // accepts.
    int get() {
        if (pos_ == len_) {
            ssize_t n;
            do {
                n = read(fd_, buffer_.get(), kReadSize);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return EOF;
            pos_ = 0;
            len_ = size_t(n);
        }
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    // One blank-delimited word into word (capacity bytes with its NUL); false when it is longer.
    bool readWord(SecretWord& word) {
        std::vector<char>& out = word.bytes();
        int c = get();
        while (c != EOF && std::isspace(c))
            c = get();
        size_t length = 0;
        while (c != EOF && !std::isspace(c)) {
            // One place is kept for the NUL: with a capacity of 5, four characters fit and a fifth
            // makes the read fail instead of cutting the word short.
            if (length + 1 >= out.size())
                return false;
            out[length++] = char(c);
            c = get();
        }
        out[length] = '\0';
        return true;
    }

private:
    static constexpr size_t kReadSize = 4096;

    pid_t pid_ = -1;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_{new char[kReadSize]};
    size_t pos_ = 0, len_ = 0;
};

constexpr HelperRun::Traces kRequestTraces = {
    "gui_Request(): pipe() failed: %d", "gui_Request(): vfork is being called...",
    "gui_Request(): vfork error: %d", "gui_Request(): vfork has been called",
    "gui_Request(): reading from child: %d"};

constexpr HelperRun::Traces kMessageTraces = {
    "gui_Message(): pipe() failed: %d", "gui_Message(): vfork is being called...",
    "gui_Message(): vfork error: %d", "gui_Message(): vfork has been called",
    "gui_Message(): reading from child: %d"};

// With both buffers given, the reply "1 1234 5678" to kind 4 puts 1234 in answer2 and 5678 in
// answer1. For a one-word kind, "1 1234" puts 1234 in answer1 and answer2 is not touched.
int askHelper(int kind, char* answer1, int answer1Size, char* answer2, int answer2Size,
              int* flagOut) {
    const char* action = "getpin";
    bool twoWords = true;
    switch (kind) {
    case 3:
        action = "unblockpin";
        break;
    case 4:
        action = "changepin";
        break;
    case 5:
        action = "changepuk";
        break;
    default:
        twoWords = false;
        break;
    }
    const bool wantFirst = twoWords && answer2;
    // Sizes are checked before the dialog appears; a negative one cast to size_t below would ask
    // for an enormous buffer.
    if ((wantFirst && answer2Size <= 0) || (answer1 && answer1Size <= 0))
        return 0;

    HelperRun helper;
    if (!helper.start(kRequestTraces, {interpreterPath(), szModulePath, action}))
        return 0;
    // Any other first byte, or no output at all, counts as a refusal.
    if (helper.get() != '1')
        return 0;
    helper.get();  // separator
    SecretWord first(wantFirst ? size_t(answer2Size) : 0);
    SecretWord second(answer1 ? size_t(answer1Size) : 0);
    if (wantFirst && !helper.readWord(first))
        return 0;
    if (answer1 && !helper.readWord(second))
        return 0;
    // Copying waits until both words have been read, so a second word that is too long cannot
    // leave the caller with half an answer.
    if (wantFirst)
        first.copyTo(answer2);
    if (answer1)
        second.copyTo(answer1);
    if (flagOut)
        *flagOut = 0;
    return 1;
}

}  // namespace

extern "C" {

GUI_PLUGIN* load_extplg(void) {
    cLogTracef("load_extplg()");
    char path[512];
    const size_t length = GetCurrentModulePath(path, sizeof path);
    cLogTracef("load_extplg(): GetCurrentModulePath(): %s", path);
    // The compiled name must fit as well as the script's, and then the field it is kept in.
    if (length == 0 || length + sizeof kHelperSuffix + 1 > sizeof szModulePath) {
        cLogTracef("load_extplg(): file %s not found!", path);
        return nullptr;
    }
    // The check above leaves room for both names: sizeof kHelperSuffix is 8 with its NUL, so
    // length is at most 247, and 247 + 7 + 1 for the "c" + 1 for the NUL makes exactly 256.
    std::strcat(path, kHelperSuffix);
    cLogTracef("load_extplg(): py module path: %s", path);
    if (!isRegularFile(path)) {
        cLogTracef("load_extplg(): file %s not found!", path);
        // Turns the name into that of the compiled script, which the next test then looks for.
        // When the plain script exists, that test simply succeeds again on the same path.
        std::strcat(path, "c");
    }
    if (!isRegularFile(path)) {
        cLogTracef("load_extplg(): file %s not found!", path);
        return nullptr;
    }
    std::strcpy(szModulePath, path);
    cLogTracef("load_extplg(): file %s found!", path);
    return &gui_plugin;
}

void free_extplg(void) {
    cLogTracef("free_extplg(): nothing to do");
}

int gui_Request(int kind, char* answer1, int answer1Size, char* answer2, int answer2Size,
                int* flagOut) {
    cLogTracef("gui_Request(): entry, ert=%d", kind);
    int result = 0;
    // Building strings and buffers can throw; the failure becomes 0 here because an exception must
    // not travel into a C caller.
    try {
        result = askHelper(kind, answer1, answer1Size, answer2, answer2Size, flagOut);
    } catch (...) {
        result = 0;
    }
    cLogTracef("gui_Request(): exit=%d", result);
    return result;
}

int gui_Message(int number) {
    try {
        HelperRun helper;
        if (!helper.start(kMessageTraces,
                          {interpreterPath(), szModulePath, "message", std::to_string(number)}))
            return 0;
        // Only the first byte matters. The helper's destructor still waits for the child before
        // the function returns.
        return helper.get() == '1' ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void set_front_process(int, int) {}

}  // extern "C"
