// The first listing of a CNS card by libnexapki beside a replayer that sends the same commands
// through libpcsclite in one transaction: one private pcscd with the vpcd reader and the card
// model (testing/pcsc/cns_card.py: CNS, DS application with secure messaging and three complete
// slots) serves both, the runs alternate. The module's listing is the first C_GetTokenInfo, a
// search over every object and CKA_VALUE of each certificate (after login, so private keys are
// found too), each run in a fresh copy of the module; the same calls again in that process must
// send nothing. Both sides' own time is the wall time less the card model's own time per command,
// which the model logs. With "profile", each PKCS#11 call of the first listings is timed instead:
// wall, this thread's processor time (the module's own work and its side of the service's
// protocol), the card model's time and the commands sent, medians over the runs.
// A third side replays every request the module made to the PC/SC service in its first listing
// (status checks, transactions, reader states, the commands), in order and with nothing else: what
// any module making those requests cannot go below. The requests are seen by this program's own
// definitions of the PC/SC functions the module calls, which the module binds to first (the
// program exports them) and which hand each call on to libpcsclite.
//   bench_card_listing MODULE [pairs of runs] [profile]
#include "testing/pcsc/pcsc_lab.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One request the module made to the PC/SC service.
struct Request {
    enum Kind { connect, reconnect, disconnect, status, begin, end, transmit, statusChange, list };
    Kind kind;
    std::vector<unsigned char> command;  // transmit
    // connect, reconnect: the protocols; end, disconnect: the disposition; statusChange: timeout
    DWORD value = 0;
};
// Where requests are recorded while a listing runs; null otherwise. Any of the module's threads
// may make one.
std::vector<Request>* recording = nullptr;
std::mutex recordingLock;

void record(Request::Kind kind, DWORD value = 0, const unsigned char* command = nullptr,
            size_t length = 0) {
    const std::lock_guard<std::mutex> hold(recordingLock);
    if (recording)
        recording->push_back({kind, std::vector<unsigned char>(command, command + length), value});
}

// libpcsclite's own definition of a function this program defines too.
template <typename Function>
Function* pcsc(Function*, const char* name) {
    auto* found = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    if (!found) {
        fprintf(stderr, "no %s in libpcsclite\n", name);
        abort();
    }
    return found;
}
#define PCSC(name) static auto* const real = pcsc(&::name, #name)

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                  LPSCARDHANDLE card, LPDWORD active) {
    PCSC(SCardConnect);
    record(Request::connect, protocols);
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                    LPDWORD active) {
    PCSC(SCardReconnect);
    record(Request::reconnect, protocols);
    return real(card, share, protocols, initialization, active);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    PCSC(SCardDisconnect);
    record(Request::disconnect, disposition);
    return real(card, disposition);
}

LONG SCardStatus(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state,
                 LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    PCSC(SCardStatus);
    record(Request::status);
    return real(card, reader, readerLength, state, protocol, atr, atrLength);
}

LONG SCardBeginTransaction(SCARDHANDLE card) {
    PCSC(SCardBeginTransaction);
    record(Request::begin);
    return real(card);
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    PCSC(SCardEndTransaction);
    record(Request::end, disposition);
    return real(card, disposition);
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD length,
                   SCARD_IO_REQUEST* receivePci, LPBYTE answer, LPDWORD answerLength) {
    PCSC(SCardTransmit);
    record(Request::transmit, 0, command, length);
    return real(card, sendPci, command, length, receivePci, answer, answerLength);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                          DWORD count) {
    PCSC(SCardGetStatusChange);
    record(Request::statusChange, timeout);
    return real(context, timeout, states, count);
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    PCSC(SCardListReaders);
    record(Request::list);
    return real(context, groups, readers, length);
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double wall = 0;  // seconds
    double card = 0;  // seconds the card model spent
    size_t commands = 0;
    double own() const { return wall - card; }
};

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    exit(1);
}

void check(CK_RV rv, const char* call) {
    if (rv != CKR_OK)
        fail(std::string(call) + " failed: " + std::to_string(rv));
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The card model's own time since the log was last emptied (one microsecond count a line).
double takeCardTime(const std::filesystem::path& log) {
    std::ifstream in(log);
    double total = 0;
    for (long micro; in >> micro;)
        total += micro / 1e6;
    in.close();
    std::ofstream(log, std::ios::trunc);
    return total;
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One PKCS#11 call of a listing: wall and processor seconds, the card model's seconds, commands.
struct CallCost {
    double wall = 0, cpu = 0, card = 0, commands = 0;
};
// Each kind of call of one listing, summed: "C_GetAttributeValue CKA_CLASS" -> cost.
using ListingCosts = std::map<std::string, CallCost>;
// Measures one call: what the card model did in it is read after the clock stopped.
using CallProbe = std::function<void(const std::string&, const std::function<CK_RV()>&)>;

// A fresh copy of the module (its own state), loaded and initialised.
class Module {
public:
    Module(const std::string& module, const peerkit::TempDir& dir, int run) {
        const auto copy = dir / ("libnexapki-" + std::to_string(run) + ".so");
        std::filesystem::copy_file(module, copy);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            fail(dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        check(getList ? getList(&f) : CKR_GENERAL_ERROR, "C_GetFunctionList");
        check(f->C_Initialize(nullptr), "C_Initialize");
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        check(f->C_GetSlotList(CK_FALSE, slots, &count), "C_GetSlotList");
        slot_ = slots[0];
    }
    ~Module() {
        f->C_Finalize(nullptr);
        dlclose(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Token information, a logged-in session, every object and each certificate's value; each
    // call through probe, when given.
    void list(const CallProbe& probe = nullptr) {
        calls_ = 0;
        const auto call = [&](const std::string& name, const std::function<CK_RV()>& fn) {
            ++calls_;
            if (probe)
                probe(name, [&] {
                    check(fn(), name.c_str());
                    return CKR_OK;
                });
            else
                check(fn(), name.c_str());
        };
        CK_TOKEN_INFO info;
        call("C_GetTokenInfo", [&] { return f->C_GetTokenInfo(slot_, &info); });
        if (!session_) {
            call("C_OpenSession", [&] {
                return f->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
            });
            CK_UTF8CHAR pin[] = "12345678";
            call("C_Login", [&] { return f->C_Login(session_, CKU_USER, pin, 8); });
        }
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        call("C_FindObjectsInit", [&] { return f->C_FindObjectsInit(session_, nullptr, 0); });
        call("C_FindObjects", [&] { return f->C_FindObjects(session_, found, 64, &count); });
        call("C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(session_); });
        size_t certificates = 0;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_OBJECT_CLASS kind = 0;
            CK_ATTRIBUTE classOf{CKA_CLASS, &kind, sizeof kind};
            call("C_GetAttributeValue CKA_CLASS",
                 [&] { return f->C_GetAttributeValue(session_, found[i], &classOf, 1); });
            if (kind != CKO_CERTIFICATE)
                continue;
            std::vector<unsigned char> value(4096);
            CK_ATTRIBUTE valueOf{CKA_VALUE, value.data(), value.size()};
            call("C_GetAttributeValue CKA_VALUE",
                 [&] { return f->C_GetAttributeValue(session_, found[i], &valueOf, 1); });
            ++certificates;
        }
        if (count != 13 || certificates != 4)
            fail("unexpected objects: " + std::to_string(count) + ", certificates " +
                 std::to_string(certificates));
    }

    // The PKCS#11 calls of the last listing.
    size_t calls() const { return calls_; }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    size_t calls_ = 0;
};

// Connects and sends the commands in one transaction, as the card's reader got them; with
// statusChecks, asks the card's status that many times first (what a module must ask, once per
// PKCS#11 call, to see a card pulled or reset).
double replay(const std::vector<std::vector<unsigned char>>& commands, size_t statusChecks = 0) {
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        fail("SCardEstablishContext");
    const auto start = Clock::now();
    SCARDHANDLE card;
    DWORD protocol;
    if (SCardConnect(context, pcsclab::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS)
        fail("SCardConnect");
    for (size_t i = 0; i < statusChecks; ++i) {
        char reader[256];
        DWORD readerLength = sizeof reader, state, active, atrLength = 36;
        unsigned char atr[36];
        if (SCardStatus(card, reader, &readerLength, &state, &active, atr, &atrLength) !=
            SCARD_S_SUCCESS)
            fail("SCardStatus");
    }
    SCardBeginTransaction(card);
    unsigned char answer[260];
    for (const auto& command : commands) {
        DWORD length = sizeof answer;
        if (SCardTransmit(card, SCARD_PCI_T1, command.data(), command.size(), nullptr, answer,
                          &length) != SCARD_S_SUCCESS)
            fail("SCardTransmit");
    }
    SCardEndTransaction(card, SCARD_LEAVE_CARD);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    const double wall = seconds(start);
    SCardReleaseContext(context);
    return wall;
}

// Replays the requests the module made, in order, on a connection of its own (connected first,
// as the module's card already was, unless the requests connect), then leaves the card: the
// module's traffic with the service and the card, without the module's own work.
double replayRequests(const std::vector<Request>& requests) {
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        fail("SCardEstablishContext");
    const auto start = Clock::now();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool connected = false;
    const auto connect = [&](DWORD protocols) {
        if (SCardConnect(context, pcsclab::kReader, SCARD_SHARE_SHARED, protocols, &card,
                         &protocol) != SCARD_S_SUCCESS)
            fail("SCardConnect");
        connected = true;
    };
    if (std::none_of(requests.begin(), requests.end(),
                     [](const Request& r) { return r.kind == Request::connect; }))
        connect(SCARD_PROTOCOL_T1);
    unsigned char answer[260];
    char readers[1024];
    for (const Request& request : requests) {
        LONG rv = SCARD_S_SUCCESS;
        switch (request.kind) {
        case Request::connect:
            connect(request.value);
            break;
        case Request::reconnect:
            rv = SCardReconnect(card, SCARD_SHARE_SHARED, request.value, SCARD_LEAVE_CARD,
                                &protocol);
            break;
        case Request::disconnect:
            rv = SCardDisconnect(card, request.value);
            connected = false;
            break;
        case Request::status: {
            DWORD readerLength = sizeof readers, state, active, atrLength = 36;
            rv = SCardStatus(card, readers, &readerLength, &state, &active, answer, &atrLength);
            break;
        }
        case Request::begin:
            rv = SCardBeginTransaction(card);
            break;
        case Request::end:
            rv = SCardEndTransaction(card, request.value);
            break;
        case Request::transmit: {
            DWORD length = sizeof answer;
            rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                               request.command.data(), DWORD(request.command.size()), nullptr,
                               answer, &length);
            break;
        }
        case Request::statusChange: {
            SCARD_READERSTATE state{};
            state.szReader = pcsclab::kReader;
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            rv = SCardGetStatusChange(context, 0, &state, 1);
            break;
        }
        case Request::list: {
            DWORD length = sizeof readers;
            rv = SCardListReaders(context, nullptr, readers, &length);
            break;
        }
        }
        if (rv != SCARD_S_SUCCESS)
            fail("replaying the module's requests: request " + std::to_string(request.kind) +
                 " answered " + std::to_string(rv));
    }
    if (connected)
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    const double wall = seconds(start);
    SCardReleaseContext(context);
    return wall;
}

// "37 transmits, 23 status checks, ..." of the requests.
std::string describe(const std::vector<Request>& requests) {
    static const char* const names[] = {"connects",      "reconnects",         "disconnects",
                                        "status checks", "begun transactions", "ended transactions",
                                        "transmits",     "reader-state reads", "reader lists"};
    size_t counts[std::size(names)] = {};
    for (const Request& request : requests)
        ++counts[request.kind];
    std::string text = std::to_string(requests.size()) + " requests";
    const char* separator = ": ";
    for (size_t kind = 0; kind < std::size(names); ++kind) {
        if (!counts[kind])
            continue;
        text.append(separator).append(std::to_string(counts[kind])).append(" ").append(names[kind]);
        separator = ", ";
    }
    return text;
}

std::vector<std::vector<unsigned char>> asBytes(const std::vector<std::string>& commands) {
    std::vector<std::vector<unsigned char>> out;
    for (const auto& hex : commands)
        out.push_back(peerkit::fromHex<std::vector<unsigned char>>(hex));
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void summary(const char* name, const std::vector<double>& values) {
    printf("%-26s median %7.2f ms  (range %.2f-%.2f)\n", name, median(values) * 1e3,
           *std::min_element(values.begin(), values.end()) * 1e3,
           *std::max_element(values.begin(), values.end()) * 1e3);
}

// What single requests to the service cost on a connection of this process, medians of rounds:
// the card's status, an empty transaction, and a command the card model answers.
void requestCosts(pcsclab::CardEmulator& card, int rounds) {
    SCARDCONTEXT context;
    SCARDHANDLE handle;
    DWORD protocol;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnect(context, pcsclab::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle,
                     &protocol) != SCARD_S_SUCCESS)
        fail("connect");
    std::vector<double> status, transaction, command;
    const unsigned char selectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    for (int round = 0; round < rounds; ++round) {
        char reader[256];
        DWORD readerLength = sizeof reader, state, active, atrLength = 36;
        unsigned char atr[36], answer[260];
        auto start = Clock::now();
        SCardStatus(handle, reader, &readerLength, &state, &active, atr, &atrLength);
        status.push_back(seconds(start));
        start = Clock::now();
        SCardBeginTransaction(handle);
        SCardEndTransaction(handle, SCARD_LEAVE_CARD);
        transaction.push_back(seconds(start));
        DWORD length = sizeof answer;
        start = Clock::now();
        SCardTransmit(handle, SCARD_PCI_T1, selectMf, sizeof selectMf, nullptr, answer, &length);
        command.push_back(seconds(start));
    }
    card.clearLog();
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    printf(
        "one request, median of %d (ms): SCardStatus %.3f, Begin+EndTransaction %.3f, "
        "SCardTransmit SELECT MF %.3f (card model included)\n",
        rounds, median(status) * 1e3, median(transaction) * 1e3, median(command) * 1e3);
}

// The first listing of each of runs fresh modules, call by call: medians over the runs of each
// kind of call's sum within a listing.
void profile(const std::string& module, const peerkit::TempDir& dir, pcsclab::CardEmulator& card,
             const std::filesystem::path& cardTime, int runs) {
    std::map<std::string, std::vector<CallCost>> costs;
    std::vector<std::string> order;
    for (int run = 0; run < runs; ++run) {
        Module m(module, dir, 1000 + run);
        card.clearLog();
        takeCardTime(cardTime);
        ListingCosts listing;
        m.list([&](const std::string& name, const std::function<CK_RV()>& fn) {
            const double cpu = threadSeconds();
            const auto start = Clock::now();
            fn();
            CallCost& cost = listing[name];
            cost.wall += seconds(start);
            cost.cpu += threadSeconds() - cpu;
            cost.card += takeCardTime(cardTime);
            cost.commands += double(card.commands().size());
            card.clearLog();
            if (std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
        });
        for (const auto& [name, cost] : listing)
            costs[name].push_back(cost);
    }
    printf("%-30s %9s %9s %9s %9s %9s\n", "first listing, per kind (ms)", "wall", "cpu", "card",
           "wall-card", "commands");
    CallCost total;
    for (const auto& name : order) {
        std::vector<double> wall, cpu, cardTimes, own, commands;
        for (const auto& cost : costs[name]) {
            wall.push_back(cost.wall);
            cpu.push_back(cost.cpu);
            cardTimes.push_back(cost.card);
            own.push_back(cost.wall - cost.card);
            commands.push_back(cost.commands);
        }
        printf("%-30s %9.3f %9.3f %9.3f %9.3f %9.0f\n", name.c_str(), median(wall) * 1e3,
               median(cpu) * 1e3, median(cardTimes) * 1e3, median(own) * 1e3, median(commands));
        total.wall += median(wall);
        total.cpu += median(cpu);
        total.card += median(cardTimes);
        total.commands += median(commands);
    }
    printf("%-30s %9.3f %9.3f %9.3f %9.3f %9.0f\n", "sum of medians", total.wall * 1e3,
           total.cpu * 1e3, total.card * 1e3, (total.wall - total.card) * 1e3, total.commands);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        fail("usage: bench_card_listing MODULE [pairs of runs] [profile]");
    const std::string module = argv[1];
    const int pairs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    peerkit::TempDir dir;
    const auto cardTime = dir / "card-times";
    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
    options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--time-log", cardTime.string()};
    pcsclab::CardEmulator card(lab, options);
    if (argc > 3 && std::string(argv[3]) == "profile") {
        profile(module, dir, card, cardTime, pairs);
        requestCosts(card, 200);
        return 0;
    }

    std::vector<double> ourWall, ourOwn, peerWall, peerOwn, checkedOwn, sameOwn, pairRatios;
    std::vector<std::vector<unsigned char>> commands;
    std::vector<Request> requests;
    size_t calls = 0;
    int copies = 0;
    auto runOurs = [&] {
        Timing ours;
        Module m(module, dir, copies++);
        card.clearLog();
        takeCardTime(cardTime);
        std::vector<Request> made;
        {
            const std::lock_guard<std::mutex> hold(recordingLock);
            recording = &made;
        }
        const auto start = Clock::now();
        m.list();
        ours.wall = seconds(start);
        {
            const std::lock_guard<std::mutex> hold(recordingLock);
            recording = nullptr;
        }
        requests = std::move(made);
        ours.card = takeCardTime(cardTime);
        const auto sent = card.commands();
        ours.commands = sent.size();
        calls = m.calls();
        card.clearLog();
        m.list();
        if (!card.commands().empty())
            fail("the second listing sent " + std::to_string(card.commands().size()) + " commands");
        commands = asBytes(sent);
        return ours;
    };
    auto runPeer = [&](size_t statusChecks) {
        Timing peer;
        takeCardTime(cardTime);
        peer.wall = replay(commands, statusChecks);
        peer.card = takeCardTime(cardTime);
        peer.commands = commands.size();
        return peer;
    };
    auto runRequests = [&] {
        Timing peer;
        takeCardTime(cardTime);
        peer.wall = replayRequests(requests);
        peer.card = takeCardTime(cardTime);
        return peer;
    };
    runOurs();  // a first run gives the replayer its commands
    size_t commandCount = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        // Each side goes first in every other pair.
        Timing ours, peer, checked, same;
        if (pair % 2 == 0) {
            ours = runOurs();
            peer = runPeer(0);
            checked = runPeer(calls);
            same = runRequests();
        } else {
            same = runRequests();
            checked = runPeer(calls);
            peer = runPeer(0);
            ours = runOurs();
        }
        commandCount = ours.commands;
        printf("run %d: module %.2f ms (card %.2f), replayer %.2f ms (card %.2f), %zu commands\n",
               pair + 1, ours.wall * 1e3, ours.card * 1e3, peer.wall * 1e3, peer.card * 1e3,
               ours.commands);
        ourWall.push_back(ours.wall);
        ourOwn.push_back(ours.own());
        peerWall.push_back(peer.wall);
        peerOwn.push_back(peer.own());
        checkedOwn.push_back(checked.own());
        sameOwn.push_back(same.own());
        pairRatios.push_back(ours.own() / peer.own());
    }
    printf("first listing: %zu commands; the same calls again: 0 commands\n", commandCount);
    summary("libnexapki wall", ourWall);
    summary("replayer wall", peerWall);
    summary("libnexapki less card", ourOwn);
    summary("replayer less card", peerOwn);
    printf("replayer with one SCardStatus a PKCS#11 call (%zu calls):\n", calls);
    summary("  less card", checkedOwn);
    printf("ratio of wall medians %.2f, of own-time medians %.2f\n",
           median(ourWall) / median(peerWall), median(ourOwn) / median(peerOwn));
    // The two runs of a pair meet much the same load from the rest of the machine.
    printf("libnexapki against the replayer with status checks, own-time medians: %.2f\n",
           median(ourOwn) / median(checkedOwn));
    printf("replayer of the module's own requests in its first listing (%s):\n",
           describe(requests).c_str());
    summary("  less card", sameOwn);
    printf("that replayer against the plain replayer, own-time medians: %.2f\n",
           median(sameOwn) / median(peerOwn));
    printf("libnexapki against the replayer of its requests, own-time medians: %.2f\n",
           median(ourOwn) / median(sameOwn));
    printf("own-time ratio within a pair: median %.2f (range %.2f-%.2f)\n", median(pairRatios),
           *std::min_element(pairRatios.begin(), pairRatios.end()),
           *std::max_element(pairRatios.begin(), pairRatios.end()));
    return 0;
}
