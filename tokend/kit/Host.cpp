/*
 * Runs a token as a daemon that answers text requests on a Unix socket, one client at a time on
 * one thread. SecTokendMain prepares options and signals, then serve waits for connections; each
 * accepted client has its uid checked, and its lines go one by one through answerRequest to a
 * handler from a table. Handlers report failure by throwing, and answerRequest turns that into an
 * ERR line. Apart from probe, establish and stop, a command needs an established token. Clients
 * share the one Token, so state left by one is met by the next.
 */
#include "tokend/kit/Host.h"

#include "tokend/kit/Protocol.h"
#include "tokend/kit/SocketFolder.h"

#include <openssl/crypto.h>

#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

namespace nexa::tokend {

using Security::UnixError;
using namespace Tokend;

namespace {

// volatile sig_atomic_t is a type a signal handler may portably write; serve reads it on each turn
// of its loop.
volatile sig_atomic_t signalled = 0;

void onSignal(int) {
    signalled = 1;
}

using Handler = std::function<std::string(Token&, const Request&)>;

int pinNumber(const Request& r, size_t i) {
    return static_cast<int>(Request::number(r.arg(i)));
}

// Keeps an absent option apart from one that is present with an empty value.
std::optional<std::string> optionOf(const Request& r, const char* name) {
    auto it = r.options.find(name);
    if (it == r.options.end())
        return std::nullopt;
    return it->second;
}

// The credentials of a request, or none when it names neither a tag nor a sample.
std::optional<AccessCredentials> credentials(const Request& r) {
    // Either option is enough: a tag alone gives credentials with no samples, and a sample list
    // alone leaves the tag empty.
    auto tag = optionOf(r, "tag");
    auto cred = optionOf(r, "cred");
    if (!tag && !cred)
        return std::nullopt;
    AccessCredentials c;
    if (tag)
        c.tag = percentDecode(*tag);
    std::string_view list = cred ? std::string_view(*cred) : std::string_view();
    // The list is type:hex items parted by commas. "5:3132,7:33" becomes two samples: type 5 with
    // bytes 0x31 0x32, and type 7 with byte 0x33. An item without a colon refuses the whole
    // request with EINVAL.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t colon = item.find(':');
        if (colon == std::string_view::npos)
            throw UnixError(EINVAL);
        Sample s;
        s.type = static_cast<uint32_t>(Request::number(std::string(item.substr(0, colon))));
        s.value = hexDecodeSecret(item.substr(colon + 1));
        c.samples.push_back(std::move(s));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return c;
}

// The caller's algorithm class is a default that the "class" option overrides. The context only
// borrows c, so the credentials must outlive it; null means the request had none.
Context context(const Request& r, const AccessCredentials* c, uint32_t algorithmClass) {
    Context ctx;
    ctx.algorithmClass = algorithmClass;
    if (auto v = optionOf(r, "class"))
        ctx.algorithmClass = static_cast<uint32_t>(Request::number(*v));
    if (auto v = optionOf(r, "alg"))
        ctx.algorithm = static_cast<uint32_t>(Request::number(*v));
    if (auto v = optionOf(r, "padding"))
        ctx.padding = static_cast<uint32_t>(Request::number(*v));
    ctx.credentials = c;
    return ctx;
}

// Never returns null: an unknown name becomes ENOENT. relation may be null when the caller has no
// use for it.
std::shared_ptr<Record> record(Token& token, const Request& r, size_t i, Relation** relation) {
    auto found = token.findRecord(percentDecode(r.arg(i)), relation);
    if (!found)
        throw UnixError(ENOENT);
    return found;
}

std::unique_ptr<KeyHandle> keyHandle(Token& token, const Request& r) {
    Relation* relation = nullptr;
    auto key = record(token, r, 0, &relation);
    KeyHandleFactory* factory = token.schema()->keyHandleFactory();
    // Records other than private keys cannot do key operations, nor can a schema without a key
    // handle factory; both get the same CSSM error.
    if (!factory || relation->id() != CSSM_DL_DB_RECORD_PRIVATE_KEY)
        throw Security::CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
    return factory->makeKeyHandle(&token, *key);
}

std::string aclAnswer(const AclEntries& entries) {
    std::string out = "OK";
    for (auto& e : entries)
        out += " " + aclWord(e);
    return out;
}

// The entries that get gives for the request's tag (none when it names no tag).
std::string aclOf(const Request& r, const std::function<AclEntries(const char*)>& get) {
    // text keeps the decoded tag alive while get uses the pointer. A null pointer means no tag was
    // named, which differs from an empty one.
    auto tag = optionOf(r, "tag");
    std::string text = tag ? percentDecode(*tag) : std::string();
    return aclAnswer(get(tag ? text.c_str() : nullptr));
}

// A key operation with the request's credentials and context; its output as hex.
std::string keyOperation(Token& t, const Request& r, uint32_t algorithmClass,
                         const std::function<void(KeyHandle&, const Context&, SecretBytes&)>& op) {
    // The record is looked up first, so an unknown key is reported before the credentials are
    // parsed. cred stays in scope until op returns because ctx points into it.
    auto handle = keyHandle(t, r);
    auto cred = credentials(r);
    Context ctx = context(r, cred ? &*cred : nullptr, algorithmClass);
    SecretBytes output;
    op(*handle, ctx, output);
    return "OK " + hexEncode(output);
}

const std::map<std::string, Handler>& handlers() {
    // Built on the first call and then reused. The key is the request's command word, and each
    // handler returns the full answer without its line end.
    static const std::map<std::string, Handler> table = {
        {"probe",
         [](Token& t, const Request&) {
             std::string uid;
             // Answers with the score, the uid that probe filled in and the token's name, the last
             // two percent-encoded.
             uint32_t score = t.probe(0, uid);
             return "OK " + std::to_string(score) + " " + percentEncode(uid) + " " +
                    percentEncode(t.name());
         }},
        {"establish",
         [](Token& t, const Request&) { return "OK " + percentEncode(t.establish()); }},
        {"list",
         [](Token& t, const Request&) {
             std::string out = "OK";
             // A token without a schema lists nothing but still answers OK. Otherwise each record
             // is one word, the relation's id, a colon and the encoded description.
             if (!t.schema())
                 return out;
             for (auto& relation : t.schema()->relations())
                 for (auto& rec : relation.records())
                     out += " " + std::to_string(relation.id()) + ":" +
                            percentEncode(rec->description());
             return out;
         }},
        {"read",
         [](Token& t, const Request& r) {
             return "OK " + hexEncode(record(t, r, 0, nullptr)->getDataAttribute(&t));
         }},
        {"sign",
         [](Token& t, const Request& r) {
             // Argument 0 is the record, read later by keyHandle; 1 is the digest algorithm and 2
             // the input in hex.
             auto signOnly = static_cast<uint32_t>(Request::number(r.arg(1)));
             Bytes input = hexDecode(r.arg(2));
             return keyOperation(t, r, CSSM_ALGCLASS_SIGNATURE,
                                 [&](KeyHandle& key, const Context& c, SecretBytes& out) {
                                     key.generateSignature(c, signOnly, input, out);
                                 });
         }},
        {"decrypt",
         [](Token& t, const Request& r) {
             Bytes cipher = hexDecode(r.arg(1));
             return keyOperation(t, r, CSSM_ALGCLASS_ASYMMETRIC,
                                 [&](KeyHandle& key, const Context& c, SecretBytes& out) {
                                     key.decrypt(c, cipher, out);
                                 });
         }},
        {"authenticate",
         [](Token& t, const Request& r) {
             // The mode is the argument, while the tag and samples come from options; without
             // either, the token gets a null pointer.
             auto cred = credentials(r);
             t.authenticate(static_cast<uint32_t>(Request::number(r.arg(0))),
                            cred ? &*cred : nullptr);
             return std::string("OK");
         }},
        {"verify-pin",
         [](Token& t, const Request& r) {
             SecretBytes pin = hexDecodeSecret(r.arg(1));
             t.verifyPIN(pinNumber(r, 0), pin.data(), pin.size());
             return std::string("OK");
         }},
        {"change-pin",
         [](Token& t, const Request& r) {
             SecretBytes oldPin = hexDecodeSecret(r.arg(1)), newPin = hexDecodeSecret(r.arg(2));
             t.changePIN(pinNumber(r, 0), oldPin.data(), oldPin.size(), newPin.data(),
                         newPin.size());
             return std::string("OK");
         }},
        {"unverify",
         [](Token& t, const Request& r) {
             t.unverifyPIN(pinNumber(r, 0));
             return std::string("OK");
         }},
        {"pin-status",
         [](Token& t, const Request& r) {
             return "OK " + std::to_string(t.pinStatus(pinNumber(r, 0)));
         }},
        {"locked",
         [](Token& t, const Request&) { return std::string(t.isLocked() ? "OK 1" : "OK 0"); }},
        {"acl",
         [](Token& t, const Request& r) {
             return aclOf(r, [&](const char* tag) { return t.getAcl(tag); });
         }},
        {"record-acl",
         [](Token& t, const Request& r) {
             auto rec = record(t, r, 0, nullptr);
             return aclOf(r, [&](const char* tag) { return rec->getAcl(tag); });
         }},
        {"owner", [](Token& t, const Request&) { return "OK " + aclWord(t.getOwner()); }},
    };
    return table;
}

// ENOENT is 2 on Linux, so it gives "ERR UNIX 0x2". PC/SC codes arrive as unsigned 32-bit values
// and print like 0x80100068, without sign extension.
std::string errorAnswer(const char* errorClass, int64_t code) {
    char line[64];
    std::snprintf(line, sizeof line, "ERR %s 0x%llX", errorClass, static_cast<long long>(code));
    return line;
}

// Serves the requests of one client until it closes, sends a line too long or asks to stop.
bool serveClient(Token& token, int fd) {
    LineReader reader(fd);
    std::string line;
    bool stop = false;
    for (;;) {
        auto result = reader.next(line);
        // The client still learns why it is dropped: E2BIG is sent, then the next test leaves the
        // loop.
        if (result == LineReader::Result::TooLong)
            writeAll(fd, errorAnswer("UNIX", E2BIG) + "\n");
        if (result != LineReader::Result::Line)
            break;
        std::string answer = answerRequest(token, line, stop);
        // Requests can carry PINs and answers decrypted data, so each buffer is cleared once it
        // has been used.
        OPENSSL_cleanse(line.data(), line.size());
        bool sent = writeAll(fd, answer + "\n");
        OPENSSL_cleanse(answer.data(), answer.size());
        // The stop command's own OK has been written by now, so the client gets its answer before
        // the daemon ends.
        if (stop || !sent)
            break;
    }
    return stop;
}

// Asks the kernel for the uid at the other end of the socket. If that cannot be read, the client
// counts as a stranger.
bool peerIsOwner(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == geteuid();
}

struct Options {
    std::string reader;
    bool debug = false;
    int idle = 60;
};

// True only with a reader given and no stray words left over. debug and idle exist just as long
// options, since the short list names only r.
bool parseOptions(int argc, char** argv, Options& o) {
    static const ::option longOptions[] = {{"reader", required_argument, nullptr, 'r'},
                                           {"debug", no_argument, nullptr, 'd'},
                                           {"idle", required_argument, nullptr, 'i'},
                                           {nullptr, 0, nullptr, 0}};
    // getopt keeps its position in a global, so it is set back to the first argument.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "r:", longOptions, nullptr)) != -1) {
        if (c == 'r')
            o.reader = optarg;
        else if (c == 'd')
            o.debug = true;
        else if (c == 'i')
            o.idle = std::atoi(optarg);
        else
            return false;
    }
    return optind == argc && !o.reader.empty();
}

// Owns the listening socket and its file: the constructor leaves it ready to accept, and the
// destructor removes the file and closes the descriptor.
class Listener {
public:
    explicit Listener(const std::string& path) : path(path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof address.sun_path)
            throw UnixError(ENAMETOOLONG);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        struct stat st {};
        // A socket file left by an earlier run would make bind fail, so it is removed. lstat does
        // not follow links, and a file of another kind stays, in which case bind reports the
        // error.
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(path.c_str());
        // The mask 0177 takes 0777 down to 0600, so the socket file is created for its owner only.
        // The old mask returns at once because it applies to the whole process.
        mode_t old = umask(0177);
        int rv = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        umask(old);
        if (rv != 0 || listen(fd, 8) != 0)
            UnixError::throwMe();
        bound = true;
    }
    ~Listener() {
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
    }
    int handle() const { return fd; }

private:
    std::string path;
    int fd = -1;
    bool bound = false;
};

void serveConnection(Token& token, int client, bool& stop) {
    if (!peerIsOwner(client)) {
        debug("refused a client of another uid");
        return;
    }
    // With one thread, a silent client would hold up everyone else; each blocking receive or send
    // is limited to 30 seconds.
    timeval timeout{30, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    stop = serveClient(token, client);
}

void serve(Token& token, int listening, int idle) {
    using Clock = std::chrono::steady_clock;
    auto lastRequest = Clock::now();
    bool stop = false;
    bool probed = false;
    while (!stop && !signalled) {
        pollfd p{listening, POLLIN, 0};
        // Wakes at least every half second so the end conditions below are checked even when
        // nobody connects. A signal interrupts the wait with EINTR, and the loop condition then
        // sees the flag.
        int n = poll(&p, 1, 500);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0) {
            // The card's presence is not asked for until a first connection has been handled.
            if (probed && !token.cardPresent())
                break;
            // The idle limit ends only a daemon whose token is not established. With the default
            // of 60, that is a quiet poll more than 60 seconds after the last connection ended, or
            // after the start.
            if (!token.established() && Clock::now() - lastRequest > std::chrono::seconds(idle))
                break;
            continue;
        }
        int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serveConnection(token, client, stop);
        close(client);
        // Taken after the connection closes, so the time a client stays connected does not count
        // as idle.
        lastRequest = Clock::now();
        probed = true;
    }
}

}  // namespace

// Type 5, PIN 1, prompt "Ask", authorizations 2 and 7, tag "PIN1" and state 0 give
// "5:1:Ask:2+7:PIN1:0". Prompt and tag are encoded because a bare colon in them would shift the
// fields for parseAclWord.
std::string aclWord(const AclEntry& e) {
    std::string auths;
    for (uint32_t a : e.authorizations)
        auths += (auths.empty() ? "" : "+") + std::to_string(a);
    return std::to_string(e.subjectType) + ":" + std::to_string(e.pinNumber) + ":" +
           percentEncode(e.prompt) + ":" + auths + ":" + percentEncode(e.tag) + ":" +
           std::to_string(e.state);
}

AclEntry parseAclWord(const std::string& word) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t colon = word.find(':', at);
        // Empty fields are kept, so positions stay fixed. For the last field colon is npos, which
        // substr takes as everything to the end.
        fields.push_back(word.substr(at, colon == std::string::npos ? colon : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    if (fields.size() != 6)
        throw UnixError(EINVAL);
    AclEntry e;
    e.subjectType = static_cast<uint32_t>(Request::number(fields[0]));
    e.pinNumber = static_cast<uint32_t>(Request::number(fields[1]));
    e.prompt = percentDecode(fields[2]);
    std::string_view auths = fields[3];
    // An empty field gives no authorizations; otherwise the numbers are split at each plus sign.
    while (!auths.empty()) {
        size_t plus = auths.find('+');
        e.authorizations.push_back(
            static_cast<uint32_t>(Request::number(std::string(auths.substr(0, plus)))));
        auths = plus == std::string_view::npos ? std::string_view() : auths.substr(plus + 1);
    }
    e.tag = percentDecode(fields[4]);
    e.state = static_cast<uint32_t>(Request::number(fields[5]));
    return e;
}

std::string answerRequest(Token& token, const std::string& line, bool& stop) {
    try {
        Request request = parseRequest(line);
        // Handled ahead of the table and the established check, so a daemon can be stopped in any
        // state.
        if (request.command == "stop") {
            stop = true;
            return "OK";
        }
        auto it = handlers().find(request.command);
        // Comes before the established check, so an unknown command gets ENOSYS even on a token
        // not yet established.
        if (it == handlers().end())
            return errorAnswer("UNIX", ENOSYS);
        if (request.command != "probe" && request.command != "establish" && !token.established())
            throw UnixError(ENOENT);
        // The handlers below are ordered from specific to general: CommonError derives from
        // std::exception and would lose its class and code if the general one came first.
        return it->second(token, request);
    } catch (const Security::CommonError& e) {
        return errorAnswer(e.errorClass(), e.code());
    } catch (const std::bad_alloc&) {
        return errorAnswer("UNIX", ENOMEM);
    } catch (const std::exception&) {
        return errorAnswer("CSSM", CSSM_ERRCODE_INTERNAL_ERROR);
    }
}

// Returns 2 for bad options or a failed start and 0 after a normal end. Once the options are
// accepted, both the normal end and a CommonError reach didEnd, so the token can drop its state.
int SecTokendMain(int argc, char** argv, Token& token) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr, "uso: %s --reader LETTORE [--debug] [--idle SECONDI]\n", argv[0]);
        return 2;
    }
    if (o.debug)
        setDebugToStandardError();
    token.setReader(o.reader);
    // Writing to a client that has gone would otherwise kill the process; ignored, it shows up as
    // a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    try {
        // The listener lives only inside the try block, so the socket file is gone before didEnd
        // runs.
        Listener listener(socketFolder(true) + "/" + socketName(token.daemonName(), o.reader));
        serve(token, listener.handle(), o.idle);
    } catch (const Security::CommonError& e) {
        std::fprintf(stderr, "%s: %s %lld\n", token.daemonName(), e.errorClass(),
                     static_cast<long long>(e.code()));
        token.didEnd();
        return 2;
    }
    token.didEnd();
    return 0;
}

}  // namespace nexa::tokend
