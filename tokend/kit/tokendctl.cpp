// tokendctl: the command-line host of the token daemons. It starts the daemons of a folder for a
// reader, keeps the best-scoring one, and drives it: records, signatures, deciphering, PINs and
// access lists. PINs come only from --pin-fd or the terminal and are wiped after use.
// Exit status: 0 done; 1 refused by the token or the card; 2 no daemon, no reader or usage.
#include "tokend/kit/Client.h"
#include "tokend/kit/Host.h"
#include "tokend/kit/Protocol.h"
#include "tokend/kit/SocketFolder.h"

#include <PCSC/winscard.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

using namespace nexa::tokend;
using Tokend::SecretBytes;

namespace {

// Thrown for a wrong command line, and also when no PIN can be taken: an over-long PIN or no
// terminal. main prints the usage text and exits with 2.
struct Usage {};
// Carries the message main prints before exiting with 2. Besides a missing daemon or reader it
// reports a failed fork, digest or write to standard output.
struct NoDaemon {
    std::string what;
};
// A daemon's negative answer, thrown by okWords so that commands need no error path of their own.
// main passes it to refused, which gives exit status 1.
struct Refused {
    Answer answer;
};

struct Options {
    std::string reader;
    // A bare name, or a path: a slash in it makes daemonPrograms take it as the program itself
    // instead of searching daemonDir.
    std::string daemon;
    std::string daemonDir = NEXA_TOKEND_DAEMON_DIR;
    // Negative means that PINs are asked for on the terminal.
    int pinFd = -1;
    bool debug = false;
    // Seconds that a started daemon has to open its socket; fractions count, so 0.5 gives 500 ms.
    double wait = 10;
};

// Filled by parse before any command runs. reader() later stores the reader it picked here, so one
// run keeps to one reader.
Options options;

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Control bytes and backslashes as \xHH, so every name prints on one line.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, otherwise a name that really contains the characters \x41
        // could not be told from an escaped A. Bytes from 0x80 up pass unchanged, which keeps
        // UTF-8 names readable.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            // Room for the backslash, the x, two digits and the terminating NUL.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The reverse of printable: a name typed as list printed it.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, so an incomplete escape such as \x4 at the end stays as
        // typed. For \x09 one tab is added and i moves on by 3, the loop adding the fourth step.
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() && isxdigit(text[i + 2]) &&
            isxdigit(text[i + 3])) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string firstReader() {
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        throw NoDaemon{"servizio PC/SC non disponibile"};
    char names[4096];
    DWORD length = sizeof names;
    LONG rv = SCardListReaders(context, nullptr, names, &length);
    SCardReleaseContext(context);
    // PC/SC returns the names one after the other, each ended by a NUL, with one more NUL at the
    // end. A length below 2 therefore holds no name.
    if (rv != SCARD_S_SUCCESS || length < 2)
        throw NoDaemon{"nessun lettore"};
    // The conversion to a string stops at the first NUL, which picks the first reader of the list.
    return names;
}

std::string reader() {
    if (options.reader.empty())
        options.reader = firstReader();
    return options.reader;
}

std::string socketPath(const std::string& daemon) {
    return socketFolder(false) + "/" + socketName(daemon, reader());
}

// The socket of the established daemon: named by -d and -r where given, else the only one.
std::string findSocket() {
    std::string folder = socketFolder(false);
    // The @ belongs to the prefix and the suffix so that whole names are compared: -d foo looks
    // for "foo@" and does not match a socket of "foobar". An option not given leaves an empty
    // string, which matches any name.
    std::string prefix =
        options.daemon.empty() ? "" : percentEncode(baseName(options.daemon)) + "@";
    std::string suffix = options.reader.empty() ? "" : "@" + percentEncode(options.reader);
    std::vector<std::string> found;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        throw NoDaemon{"nessun demone"};
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // Debug logs lie beside the sockets under the same name plus .log and must not count as
        // daemons. The size test comes first because size() - 4 would wrap on a shorter name.
        if (name.find('@') == std::string::npos || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".log") == 0)
            continue;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(folder + "/" + name);
    }
    closedir(dir);
    // Several matches are an error rather than a choice, since a PIN or a signature request must
    // not go to a daemon the user did not mean.
    if (found.size() != 1)
        throw NoDaemon{found.empty() ? "nessun demone" : "più demoni: indicare -r o -d"};
    return found[0];
}

// Opens a new connection for one request. A failed connection becomes NoDaemon, while a refusal by
// the daemon is returned as an ordinary answer for the caller to judge.
Answer ask(const std::string& path, const std::string& line) {
    try {
        Client client(path);
        return client.request(line);
    } catch (const Security::UnixError&) {
        throw NoDaemon{"demone non raggiungibile"};
    }
}

// For requests whose refusal ends the command. A caller that can go on after a refusal uses ask
// instead, as keyCredentials does for the PIN state.
std::vector<std::string> okWords(const std::string& path, const std::string& line) {
    Answer a = ask(path, line);
    if (!a.ok)
        throw Refused{a};
    return a.words;
}

std::vector<std::string> daemonPrograms() {
    // A path is returned unchecked; if it cannot be executed, this shows later as a socket that
    // never opens.
    if (!options.daemon.empty() && options.daemon.find('/') != std::string::npos)
        return {options.daemon};
    std::vector<std::string> programs;
    DIR* dir = opendir(options.daemonDir.c_str());
    if (!dir)
        throw NoDaemon{"cartella dei demoni assente"};
    while (dirent* e = readdir(dir)) {
        std::string path = options.daemonDir + "/" + e->d_name;
        struct stat st {};
        if (e->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            access(path.c_str(), X_OK) != 0)
            continue;
        if (options.daemon.empty() || options.daemon == e->d_name)
            programs.push_back(path);
    }
    closedir(dir);
    // readdir gives no fixed order. Sorting makes the order of the probes, and so the winner
    // between equal scores, the same on each run.
    std::sort(programs.begin(), programs.end());
    return programs;
}

// Starts the daemon in its own session, detached: the intermediate child exits at once, so no
// zombie is left behind whatever becomes of this process.
void startDaemon(const std::string& program, const std::string& socket) {
    std::vector<std::string> argv = {program, "--reader", reader()};
    if (options.debug)
        argv.push_back("--debug");
    pid_t child = fork();
    if (child < 0)
        throw NoDaemon{"fork"};
    if (child == 0) {
        setsid();
        // The session leader exits and its child goes on, so the daemon is not a session leader
        // and cannot acquire a controlling terminal by opening one.
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        // The log is appended to, readable by its owner alone, and not opened through a symbolic
        // link. If it cannot be opened, the daemon's error output goes to /dev/null.
        int err = options.debug ? open((socket + ".log").c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600)
                                : null;
        dup2(null, 0);
        dup2(null, 1);
        dup2(err >= 0 ? err : null, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        // execv needs the null pointer as the end of the list. The pointers refer to the strings
        // in argv, which must stay unchanged until then.
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        // Nobody collects this status, because the parent waits for the intermediate child alone.
        // A failed execv is noticed through waitForSocket running out of time.
        _exit(127);
    }
    waitpid(child, nullptr, 0);
}

// A daemon counts as ready when it accepts a connection; a socket file alone could be left from an
// earlier run. The attempt comes before the time check, so even a wait of 0 tries once.
bool waitForSocket(const std::string& path) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(options.wait * 1000));
    for (;;) {
        try {
            Client probe(path);
            return true;
        } catch (const Security::UnixError&) {
        }
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// No listener means there is nothing to stop, so a failed connection is ignored, and so is the
// daemon's answer. probe uses this both before a start and for the candidates that lose.
void stopQuietly(const std::string& path) {
    try {
        Client client(path);
        client.request("stop");
    } catch (const Security::UnixError&) {
    }
}

// Starts each program in turn, asks it for a score and leaves the best one running with the token
// established. The others are stopped, and status 1 is returned if no score is above 0.
int probe() {
    socketFolder(true);
    struct Candidate {
        std::string name, socket;
        long score = 0;
        std::vector<std::string> words;
    };
    std::vector<Candidate> candidates;
    for (auto& program : daemonPrograms()) {
        Candidate c{baseName(program), socketPath(baseName(program)), 0, {}};
        // A daemon still running for this name and reader would hold the same socket path, so it
        // is told to stop before the new one starts.
        stopQuietly(c.socket);
        startDaemon(program, c.socket);
        if (!waitForSocket(c.socket))
            continue;
        Answer a = ask(c.socket, "probe");
        // The three words are the score, the uid and the label, the last two percent-encoded. A
        // refusal or another number of words leaves the score at 0, which cannot win.
        if (a.ok && a.words.size() == 3) {
            c.score = std::strtol(a.words[0].c_str(), nullptr, 10);
            c.words = a.words;
        }
        std::printf("%s %ld\n", c.name.c_str(), c.score);
        candidates.push_back(c);
    }
    // Points into candidates, so the vector must not grow from here on. The comparison is strict:
    // with scores 10, 30 and 30 the first 30 wins.
    const Candidate* best = nullptr;
    for (auto& c : candidates)
        if (c.score > 0 && (!best || c.score > best->score))
            best = &c;
    for (auto& c : candidates)
        if (&c != best)
            stopQuietly(c.socket);
    if (!best)
        return 1;
    auto established = okWords(best->socket, "establish");
    std::printf("uid %s\n", printable(percentDecode(best->words[1])).c_str());
    // A label returned by establish takes precedence over the one from the probe.
    std::printf(
        "label %s\n",
        printable(percentDecode(established.empty() ? best->words[2] : established[0])).c_str());
    return 0;
}

std::string relationName(const std::string& id) {
    long value = std::strtol(id.c_str(), nullptr, 10);
    if (value == static_cast<long>(Tokend::CSSM_DL_DB_RECORD_X509_CERTIFICATE))
        return "certificate";
    if (value == Tokend::CSSM_DL_DB_RECORD_PRIVATE_KEY)
        return "private-key";
    if (value == Tokend::CSSM_DL_DB_RECORD_GENERIC)
        return "generic";
    // An unknown record type is shown by its number as received.
    return id;
}

int list() {
    // Each word is the record type, a colon and the percent-encoded name. The name is decoded and
    // then made printable, the form that recordWord accepts back.
    for (auto& word : okWords(findSocket(), "list")) {
        size_t colon = word.find(':');
        std::printf("%s\t%s\n", relationName(word.substr(0, colon)).c_str(),
                    printable(percentDecode(word.substr(colon + 1))).c_str());
    }
    return 0;
}

// Writes the raw bytes with no newline added, so the output can be redirected to a file as it is.
void writeOut(const unsigned char* data, size_t length) {
    if (std::fwrite(data, 1, length, stdout) != length)
        throw NoDaemon{"scrittura non riuscita"};
}

// Turns a name typed as list shows it into one word of a request: first back to its real bytes,
// then percent-encoded, so that a space in it does not split the line.
std::string recordWord(const std::string& description) {
    return percentEncode(unescape(description));
}

int read(const std::string& description) {
    auto words = okWords(findSocket(), "read " + recordWord(description));
    auto bytes = hexDecode(words.empty() ? "" : words[0]);
    writeOut(bytes.data(), bytes.size());
    return 0;
}

SecretBytes readPinFrom(int fd) {
    SecretBytes pin;
    unsigned char c;
    // One byte at a time, so nothing after the newline is taken: change-pin reads two PINs from
    // the same descriptor, one per line. The :: is needed because read here is the command above.
    // End of input or a read error also ends the PIN.
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        // 128 bytes are accepted and one more is refused, rather than sending a shortened PIN that
        // would cost a try on the card.
        if (pin.size() == 128)
            throw Usage{};
        pin.push_back(c);
    }
    if (!pin.empty() && pin.back() == '\r')
        pin.pop_back();
    c = 0;
    return pin;
}

SecretBytes readPin(const char* prompt) {
    if (options.pinFd >= 0)
        return readPinFrom(options.pinFd);
    // The terminal is opened by name because standard input carries the document for sign and
    // decrypt.
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw Usage{};
    termios saved{};
    tcgetattr(tty, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~ECHO;
    // Only echo is switched off; line editing stays, so the bytes arrive after Enter. TCSAFLUSH
    // drops what was typed before the prompt.
    tcsetattr(tty, TCSAFLUSH, &quiet);
    (void)!::write(tty, prompt, std::strlen(prompt));
    SecretBytes pin = readPinFrom(tty);
    tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    close(tty);
    return pin;
}

// A request line holding secrets: wiped when it goes.
struct SecretLine {
    std::string text;
    ~SecretLine() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string hexOf(const SecretBytes& bytes) {
    return hexEncode(bytes);
}

int pinNumberOf(const std::string& tag) {
    int n = 0;
    char rest = 0;
    // The %c catches anything after the number, so exactly one conversion means the tag ends
    // there. PIN1 gives 1, while PIN1? and plain PIN give 0.
    if (std::sscanf(tag.c_str(), "PIN%d%c", &n, &rest) != 1)
        return 0;
    return n;
}

// Credentials for one key operation: a prompted key takes its PIN with the request; any other
// key's PIN is verified first through authenticate, unless the token says it already is or
// cannot say.
std::string keyCredentials(const std::string& socket, const std::string& key) {
    // key is the already encoded word from recordWord. The result is either empty or begins with a
    // space, ready to be appended to the request line.
    auto entries = okWords(socket, "record-acl " + key);
    // All entries are searched for a prompted one before any PINn entry is considered, so a
    // prompted key wins whatever the order of its entries.
    for (auto& word : entries) {
        auto e = parseAclWord(word);
        if (e.subjectType == Tokend::CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD) {
            SecretLine pin{hexOf(readPin("PIN: "))};
            return " tag=" + percentEncode(e.tag) + " cred=84:" + pin.text;
        }
    }
    for (auto& word : entries) {
        auto e = parseAclWord(word);
        if (pinNumberOf(e.tag) == 0)
            continue;
        // A token that keeps its PIN states to itself (no "PINn?" list) judges the request
        // alone: a PIN verified before serves it, else the token refuses it.
        Answer state = ask(socket, "acl tag=" + percentEncode(e.tag + "?"));
        if (!state.ok || (!state.words.empty() && parseAclWord(state.words[0]).state ==
                                                      Tokend::CSSM_ACL_PREAUTH_TRACKING_AUTHORIZED))
            return {};
        SecretLine line{"authenticate 0 tag=" + percentEncode(e.tag) +
                        " cred=79:" + hexOf(readPin("PIN: "))};
        // A wrong PIN throws Refused here, so the sign or decrypt request is not sent. The first
        // PINn entry decides; later ones are not tried.
        okWords(socket, line.text);
        return {};
    }
    return {};
}

std::string standardInput() {
    // Stream buffer iterators take every byte up to the end of input; formatted reading would skip
    // white space and damage binary data.
    std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return data;
}

std::vector<unsigned char> digest(const EVP_MD* md, const std::string& data) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr))
        throw NoDaemon{"digest"};
    out.resize(length);
    return out;
}

int sign(const std::string& key, const std::string& algorithm) {
    static const unsigned char sha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};
    // Input and algorithm are settled before the socket is looked for, so an unknown algorithm
    // ends in Usage without a PIN prompt.
    std::string document = standardInput();
    std::vector<unsigned char> input;
    int signOnly = 0;
    if (algorithm == "sha1") {
        input = digest(EVP_sha1(), document);
        // For sha1 and md5 the bare digest is sent and this number tells the daemon which prefix
        // to put before it.
        signOnly = Tokend::CSSM_ALGID_SHA1;
    } else if (algorithm == "md5") {
        input = digest(EVP_md5(), document);
        signOnly = Tokend::CSSM_ALGID_MD5;
    } else if (algorithm == "sha256") {
        // Here the prefix is added on this side and signOnly stays 0: 19 bytes plus the 32 of the
        // digest make 51 bytes of input.
        input.assign(sha256Info, sha256Info + sizeof sha256Info);
        auto d = digest(EVP_sha256(), document);
        input.insert(input.end(), d.begin(), d.end());
    } else if (algorithm == "none") {
        input.assign(document.begin(), document.end());
    } else {
        throw Usage{};
    }
    std::string socket = findSocket();
    std::string word = recordWord(key);
    SecretLine line{"sign " + word + " " + std::to_string(signOnly) + " " + hexEncode(input)};
    line.text += keyCredentials(socket, word);
    auto words = okWords(socket, line.text);
    auto signature = hexDecode(words.empty() ? "" : words[0]);
    writeOut(signature.data(), signature.size());
    return 0;
}

int decrypt(const std::string& key) {
    std::string cipher = standardInput();
    std::string socket = findSocket();
    std::string word = recordWord(key);
    SecretLine line{
        "decrypt " + word + " " +
        hexEncode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size())};
    line.text += keyCredentials(socket, word);
    auto words = okWords(socket, line.text);
    SecretBytes clear = hexDecodeSecret(words.empty() ? "" : words[0]);
    // The answer's words still hold the clear text in hex after decoding, so they are overwritten
    // before the output is written.
    for (auto& w : words)
        OPENSSL_cleanse(w.data(), w.size());
    writeOut(clear.data(), clear.size());
    return 0;
}

int pinCommand(const std::string& command, const std::string& number) {
    std::string socket = findSocket();
    // The command name and number go to the daemon as typed. The current PIN is read first and the
    // new one after it, which is also their order on --pin-fd.
    SecretLine line{command + " " + number + " " + hexOf(readPin("PIN: "))};
    if (command == "change-pin")
        line.text += " " + hexOf(readPin("Nuovo PIN: "));
    okWords(socket, line.text);
    return 0;
}

int pinStatus(const std::string& number) {
    auto words = okWords(findSocket(), "pin-status " + number);
    // The daemon sends the status in decimal: 36864 is printed as 0x00009000.
    std::printf("0x%08lX\n", std::strtoul(words.at(0).c_str(), nullptr, 10));
    return 0;
}

// Without arguments the token's own list is asked for, with one argument the entries of that tag,
// and with --record those of one record.
int acl(const std::vector<std::string>& args) {
    std::string line = "acl";
    if (args.size() == 2 && args[0] == "--record")
        line = "record-acl " + recordWord(args[1]);
    else if (args.size() == 1)
        line += " tag=" + percentEncode(unescape(args[0]));
    else if (!args.empty())
        throw Usage{};
    for (auto& word : okWords(findSocket(), line)) {
        auto e = parseAclWord(word);
        std::string auths;
        for (uint32_t a : e.authorizations)
            auths += (auths.empty() ? "" : ",") + std::to_string(a);
        std::printf("subject %u pin %u auth %s tag %s", e.subjectType, e.pinNumber,
                    auths.empty() ? "-" : auths.c_str(),
                    e.tag.empty() ? "-" : printable(e.tag).c_str());
        // A state of 0 is taken as not reported and nothing is printed for it.
        if (e.state)
            std::printf(
                " state 0x%08X %s", e.state,
                e.state == Tokend::CSSM_ACL_PREAUTH_TRACKING_AUTHORIZED ? "authorised" : "unknown");
        std::printf("\n");
    }
    return 0;
}

int refused(const Answer& a) {
    long long code = a.errorCode();
    // A card's status word, or the PKCS#11 result a module daemon passes on (CKR_PIN_INCORRECT,
    // CKR_PIN_LOCKED).
    if (a.errorClass() == "SCARD" && ((code & 0xFFF0) == 0x63C0 || code == 0xA0))
        std::fprintf(stderr, "PIN errato\n");
    else if (a.errorClass() == "SCARD" && (code == 0x6983 || code == 0xA4))
        std::fprintf(stderr, "PIN bloccato\n");
    else if (a.errorClass() == "PCSC")
        std::fprintf(stderr, "%s 0x%llX %s\n", a.errorClass().c_str(), code,
                     pcsc_stringify_error(static_cast<LONG>(static_cast<uint32_t>(code))));
    else
        std::fprintf(stderr, "%s 0x%llX\n", a.errorClass().c_str(), code);
    return 1;
}

int run(const std::vector<std::string>& args) {
    if (args.empty())
        throw Usage{};
    const std::string& cmd = args[0];
    // Counts the command word too, so need(2) means one argument. The comma expressions below run
    // it before the command, and a wrong count sends nothing.
    auto need = [&](size_t n) {
        if (args.size() != n)
            throw Usage{};
    };
    if (cmd == "probe")
        return need(1), probe();
    if (cmd == "list")
        return need(1), list();
    if (cmd == "read")
        return need(2), read(args[1]);
    if (cmd == "sign")
        return need(3), sign(args[1], args[2]);
    if (cmd == "decrypt")
        return need(2), decrypt(args[1]);
    if (cmd == "verify-pin" || cmd == "change-pin")
        return need(2), pinCommand(cmd, args[1]);
    if (cmd == "pin-status")
        return need(2), pinStatus(args[1]);
    if (cmd == "unverify")
        return need(1), okWords(findSocket(), "unverify -1"), 0;
    if (cmd == "acl")
        return acl({args.begin() + 1, args.end()});
    if (cmd == "stop")
        return need(1), okWords(findSocket(), "stop"), 0;
    throw Usage{};
}

bool parse(int argc, char** argv, std::vector<std::string>& args) {
    static const option longOptions[] = {{"reader", required_argument, nullptr, 'r'},
                                         {"daemon", required_argument, nullptr, 'd'},
                                         {"daemon-dir", required_argument, nullptr, 'D'},
                                         {"pin-fd", required_argument, nullptr, 'p'},
                                         {"wait", required_argument, nullptr, 'w'},
                                         {"debug", no_argument, nullptr, 'g'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    // The plus sign stops parsing at the command word. Otherwise getopt would move on to later
    // arguments and reject the --record that belongs to acl.
    while ((c = getopt_long(argc, argv, "+r:d:", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'r':
            options.reader = optarg;
            break;
        case 'd':
            options.daemon = optarg;
            break;
        case 'D':
            options.daemonDir = optarg;
            break;
        case 'p':
            options.pinFd = std::atoi(optarg);
            break;
        case 'w':
            options.wait = std::atof(optarg);
            break;
        case 'g':
            options.debug = true;
            break;
        default:
            return false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        // --wait is also accepted after the command, as in "probe --wait 5", where getopt has
        // already stopped. Without a value it stays an argument and is left to the command's own
        // check.
        if (std::string(argv[i]) == "--wait" && i + 1 < argc) {
            options.wait = std::atof(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        if (!parse(argc, argv, args))
            throw Usage{};
        return run(args);
    } catch (const Usage&) {
        std::fprintf(stderr,
                     "uso: tokendctl [-r LETTORE] [-d NOME|PERCORSO] [--daemon-dir CARTELLA] "
                     "[--pin-fd N] COMANDO\n"
                     "comandi: probe [--wait S], list, read D, sign CHIAVE sha1|md5|sha256|none, "
                     "decrypt CHIAVE, verify-pin N, change-pin N, pin-status N, unverify, "
                     "acl [TAG|--record D], stop\n");
    } catch (const NoDaemon& e) {
        std::fprintf(stderr, "%s\n", e.what.c_str());
    } catch (const Refused& r) {
        // The one handler that returns by itself; the others print and fall through to status 2.
        return refused(r.answer);
    } catch (const Security::CommonError& e) {
        std::fprintf(stderr, "%s 0x%llX\n", e.errorClass(), static_cast<long long>(e.code()));
    }
    return 2;
}
