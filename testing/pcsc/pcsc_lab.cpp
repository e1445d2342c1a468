/*
 * Runs a private pcscd for tests and puts emulated smart cards into its virtual readers. PcscLab
 * starts the daemon in its own mount namespace, with its socket in a folder shared by the whole
 * process, and waits until clients can use it. CardEmulator then runs one card as a child process
 * on a reader's port, and steers it with lines that are each answered by one line. What pcscd
 * itself reports decides whether a card has come or gone, so a lab must be running before a card
 * is made.
 */
#include "testing/pcsc/pcsc_lab.h"

#include "testing/peerkit/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace pcsclab {

namespace {

namespace fs = std::filesystem;

// The folder that every lab of this process mounts over /run/pcscd: the client library keeps the
// socket path it read first.
const peerkit::TempDir& socketFolder() {
    static const peerkit::TempDir folder;
    return folder;
}

std::string socketPath() {
    return (socketFolder().path() / "pcscd.comm").string();
}

// Binding to the wildcard address fails when the port is taken on any local IPv4 address. The port
// is released again at once, so the answer holds only for that moment.
bool portFree(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(uint16_t(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// The first of two neighbouring free ports: vpcd's readers listen on port and port + 1.
int freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = peerkit::freePort();
        // Port 65535 has no neighbour: 65536 would be cut to 0 in portFree, and binding port 0
        // succeeds on any free port.
        if (port < 65535 && portFree(port) && portFree(port + 1))
            return port;
    }
    throw std::runtime_error("no two neighbouring free ports");
}

// A PC/SC context for one scope. A handle of 0 means pcscd could not be reached, which callers
// test before use; copying is barred so that the handle is released once.
struct Context {
    SCARDCONTEXT handle = 0;
    Context() {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle) != SCARD_S_SUCCESS)
            handle = 0;
    }
    ~Context() {
        if (handle)
            SCardReleaseContext(handle);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

bool answers() {
    return Context().handle != 0;
}

bool listsReaders() {
    Context context;
    if (!context.handle)
        return false;
    char names[512];
    DWORD length = sizeof names;
    if (SCardListReaders(context.handle, nullptr, names, &length) != SCARD_S_SUCCESS)
        return false;
    bool first = false, second = false;
    // The names come as one block, each ended by a null and the last followed by an empty string,
    // so stepping by strlen + 1 lands on the next name or on the end.
    for (const char* name = names; *name && name < names + length; name += strlen(name) + 1) {
        first |= std::string(name) == kReader;
        second |= std::string(name) == kSecondReader;
    }
    return first && second;
}

// pcscd keeps a count of the reader's events in the high 16 bits of its state words.
long eventCount(unsigned long state) {
    // For example, state 0x00030022 gives 3: the low half holds the flags, here changed and
    // present.
    return long(state >> 16);
}

std::string emulatorPath() {
    return std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/card_emulator.py";
}

}  // namespace

PcscLab::PcscLab(Readers readers) : readers_(readers) {
    // Set before the first PC/SC call of the lab, since the client library reads the path once.
    // Each of the attempts below picks new ports, so a port lost to another process costs only one
    // attempt.
    setenv("PCSCLITE_CSOCK_NAME", socketPath().c_str(), 1);
    for (int attempt = 0; attempt < 3; ++attempt)
        if (start())
            return;
    throw std::runtime_error("pcscd with the vpcd readers did not start");
}

PcscLab::~PcscLab() = default;

std::string PcscLab::clientEnvironment() {
    return "PCSCLITE_CSOCK_NAME=" + socketPath();
}

// pcscd always serves /run/pcscd: a private mount namespace puts this process's socket folder
// there (over an empty /run, which may lack the folder); the driver's port goes into the reader
// entry.
bool PcscLab::start() {
    // The former daemon must end before its socket is removed. Only the folder's contents go,
    // because its path has to stay the same for the client library.
    pcscd_.reset();
    for (const auto& entry : fs::directory_iterator(socketFolder().path()))
        fs::remove_all(entry.path());
    port_ = freePortPair();
    char hexPort[16];
    snprintf(hexPort, sizeof hexPort, "0x%04X", port_);
    const std::string entry = dir_.file("vpcd.conf");
    const bool virtualReaders = readers_ == Readers::Virtual;
    // Without virtual readers the entry file is empty, so it declares no reader. With them, the
    // port appears in hex both in the device name and as the channel: 35963 becomes 0x8C7B.
    peerkit::writeFile(entry, !virtualReaders ? std::string()
                                              : std::string("FRIENDLYNAME \"Virtual PCD\"\n") +
                                                    "DEVICENAME /dev/null:" + hexPort +
                                                    "\nLIBPATH /usr/lib/pcsc/drivers/serial/"
                                                    "libifdvpcd.so\nCHANNELID " +
                                                    hexPort + "\n");
    std::vector<std::string> argv = {"unshare", "--mount"};
    // Mounting needs root rights; an ordinary user gets them inside a new user namespace.
    if (geteuid() != 0)
        argv.push_back("--map-root-user");
    // The second "sh" fills $0, so the folder is $1 and the entry file $2. With set -e a failed
    // mount stops the script before pcscd could serve the real /run/pcscd, and exec leaves pcscd
    // in the shell's place, so that ending the child ends the daemon.
    const std::vector<std::string> script = {
        "sh",
        "-c",
        "set -e; mount -t tmpfs tmpfs /run; mkdir /run/pcscd; mount --bind \"$1\" /run/pcscd; "
        "exec pcscd --foreground --auto-exit -c \"$2\"",
        "sh",
        socketFolder().path().string(),
        entry};
    argv.insert(argv.end(), script.begin(), script.end());
    pcscd_ = std::make_unique<peerkit::ChildProcess>(
        argv, peerkit::ChildProcess::Output::ToStandardError);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // With virtual readers, an answering daemon is not enough: both driver ports must listen
        // and both readers must be listed. Otherwise a context that can be established will do.
        if (virtualReaders
                ? peerkit::listeningOn(port_) && peerkit::listeningOn(port_ + 1) && listsReaders()
                : answers())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pcscd_.reset();
    return false;
}

// With the known state given as unaware and a timeout of 0, pcscd reports the present state
// without waiting for a change. 0 stands for failure.
unsigned long PcscLab::readerState(const char* reader) {
    Context context;
    if (!context.handle)
        return 0;
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context.handle, 0, &state, 1) != SCARD_S_SUCCESS)
        return 0;
    return state.dwEventState;
}

bool PcscLab::waitForCard(const char* reader, bool present, long since,
                          std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned long state = readerState(reader);
        const bool now = (state & SCARD_STATE_PRESENT) != 0;
        // A failed query gives state 0, with neither flag set; without this test it would pass for
        // an empty reader. A since of 0 or more also demands a changed event count: with since 4,
        // a present card at count 4 is still the old one, and at count 5 it is accepted. A
        // negative since turns that off.
        const bool settled = (state & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) != 0;
        if (settled && now == present && (since < 0 || eventCount(state) != since))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

CardEmulator::CardEmulator(PcscLab& lab, CardOptions options)
    : logFile_(lab.dir().file("card-" + std::to_string(options.slot) + ".log")),
      slot_(options.slot) {
    peerkit::writeFile(logFile_, std::string());
    std::vector<std::string> argv = {"/usr/bin/python3", emulatorPath(),
                                     std::to_string(lab.port(slot_)), logFile_};
    // A model takes its own arguments; the ATR, fallback and answer rules of the options are then
    // not used.
    if (!options.model.empty()) {
        argv.insert(argv.end(), {"--model", options.model});
        argv.insert(argv.end(), options.modelArguments.begin(), options.modelArguments.end());
    } else {
        argv.insert(argv.end(), {"--atr", options.atr, "--fallback", options.fallback});
        for (const auto& rule : options.answers)
            argv.insert(argv.end(), {"--answer", rule});
    }
    // Read before the emulator starts, as a count taken later could already include this
    // insertion, and the wait would then miss it.
    const long before = eventCount(PcscLab::readerState(reader()));
    process_ = std::make_unique<peerkit::ChildProcess>(argv);
    if (process_->readLine() != "inserted" || !PcscLab::waitForCard(reader(), true, before)) {
        process_.reset();
        throw std::runtime_error(std::string("the card did not come into ") + reader());
    }
}

// The next card in this reader is told apart from this one by pcscd's event counter, which only
// moves if pcscd saw this card leave: so the end waits (briefly) until pcscd no longer reports it.
CardEmulator::~CardEmulator() {
    process_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned long state = PcscLab::readerState(reader());
        // State 0 ends the wait too: pcscd gives no answer about the reader, so there is nothing
        // left to wait for.
        if (state == 0 || (state & SCARD_STATE_PRESENT) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CardEmulator::request(const std::string& line) {
    process_->send(line);
    return process_->readLine();
}

void CardEmulator::pull() {
    EXPECT_EQ(request("pull"), "pulled");
    EXPECT_TRUE(PcscLab::waitForCard(reader(), false)) << reader();
}

void CardEmulator::insert() {
    // As in the constructor, the count is taken before the request, so that only a new insertion
    // satisfies the wait.
    const long before = eventCount(PcscLab::readerState(reader()));
    EXPECT_EQ(request("insert"), "inserted");
    EXPECT_TRUE(PcscLab::waitForCard(reader(), true, before)) << reader();
}

void CardEmulator::reinsert() {
    pull();
    insert();
}

void CardEmulator::control(const std::string& line) {
    EXPECT_EQ(request(line), "ok") << line;
}

std::vector<std::string> CardEmulator::log() const {
    std::vector<std::string> lines;
    std::ifstream in(logFile_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> CardEmulator::commands() const {
    std::vector<std::string> out;
    // The log is read anew at each call; "apdu 00A4" yields "00A4", and other lines are passed
    // over.
    for (const auto& line : log())
        if (line.rfind("apdu ", 0) == 0)
            out.push_back(line.substr(5));
    return out;
}

void CardEmulator::clearLog() {
    peerkit::writeFile(logFile_, std::string());
}

}  // namespace pcsclab
