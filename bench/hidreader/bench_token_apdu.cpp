// APDUs through HKeyReader and the emulated reader chip beside python3-pyscard through pcscd +
// vsmartcard-vpcd, testing/pcsc's card emulator behind both; and the per-command cost of the
// bridge's transport on an instant device beside pcscd's round trip with an instant vpcd card.
//   bench_token_apdu ours N | pyscard N | overhead N | pcscd N
// Each prints "<what> <per second> <microseconds each> last <hex of the last response>".
#include "hidreader/bridge/reader.h"
#include "testing/hid/hid_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sent in turn: even rounds take the first, odd rounds the second, so an even N ends on the long
// answer. ours and pyscard keep the same order, which makes their last responses comparable for
// the same N.
const std::vector<std::string> kApdus = {"0084000008", "00b00000fa"};

// Keyed by the command's hex. The second answer is 500 hex digits, or 250 bytes (0xfa, the
// command's last byte); with 90 00 behind it that makes 252, within the 300-byte buffer in ours().
std::vector<std::string> cardAnswers() {
    return {
        "0084000008=0102030405060708"
        "9000",
        "00b00000fa=" + std::string(500, 'a') + "9000"};
}

void report(const char* what, long n, Clock::duration spent, const std::string& last) {
    const double seconds = std::chrono::duration<double>(spent).count();
    printf("%s %.1f %.2f last %s\n", what, double(n) / seconds, seconds * 1e6 / double(n),
           last.c_str());
}

int ours(long n) {
    hidlab::ChipOptions options;
    options.answers = cardAnswers();
    hidlab::HidChip chip(options);
    chip.publish();
    hid_device_info* all = hid_enumerate(0, 0);
    HKeyReader reader(nullptr, all, 0, "", "Bench");
    hid_free_enumeration(all);
    // The first status pass runs before the clock starts, and a failure ends the run before any
    // APDU is sent.
    if (!reader.getStatus(nullptr))
        return 1;
    std::string last;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        const auto apdu = peerkit::fromHex(kApdus[size_t(i) % kApdus.size()]);
        unsigned char out[300];
        unsigned short outLen = sizeof out;
        if (reader.transmitCard(SCARD_PROTOCOL_T1, apdu.data(), uint16_t(apdu.size()), out, &outLen,
                                0) != SCARD_S_SUCCESS)
            return 1;
        if (i == n - 1)
            last = peerkit::hex(out, outLen);
    }
    report("hkeyreader", n, Clock::now() - start, last);
    return 0;
}

int pyscard(long n) {
    pcsclab::PcscLab lab;
    pcsclab::CardOptions card;
    card.answers = cardAnswers();
    pcsclab::CardEmulator emulator(lab, card);
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/pyscard_client.py",
        "send", pcsclab::kReader, "/dev/null"};
    // Every APDU becomes one argument of the script, so N is bounded by the system's limit on a
    // command line.
    for (long i = 0; i < n; ++i)
        argv.push_back(kApdus[size_t(i) % kApdus.size()]);
    // The clock covers the script's whole process, start of the interpreter included, and that
    // fixed cost weighs more on each APDU when N is small.
    const auto start = Clock::now();
    const auto result = peerkit::run(argv);
    const auto spent = Clock::now() - start;
    if (result.status != 0)
        return 1;
    const std::string& out = result.output;
    // Takes the last line without its newline. For "11 22\n33 44\n" end is 10 and begin is 5, so
    // substr(6, 5) gives "33 44", and the report keeps "33", the part before the first space. A
    // single line has no newline before it and starts at 0. With empty output end is npos, the
    // length wraps to 0 and last stays empty.
    const size_t end = out.find_last_not_of("\n");
    const size_t begin = out.rfind('\n', end);
    std::string last = out.substr(begin == std::string::npos ? 0 : begin + 1,
                                  end - (begin == std::string::npos ? 0 : begin + 1) + 1);
    report("pyscard", n, spent, last.substr(0, last.find(' ')));
    return 0;
}

// A device that answers each write at once, in process: what remains is the bridge's own cost per
// command (both locks, the look for queued reports, framing, collection).
class InstantDevice final : public HidTransport {
public:
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    int write(void*, const unsigned char*, size_t length) override {
        pending_ = true;
        return int(length);
    }
    // The fourth byte of the answer counts the two bytes after it, 90 00. A read with no write
    // before it returns 0 at once, so a search for queued reports ends without waiting.
    int read(void*, unsigned char* data, size_t length, int) override {
        if (!pending_)
            return 0;
        pending_ = false;
        const unsigned char answer[6] = {0x01, 0x00, 0x00, 0x02, 0x90, 0x00};
        memset(data, 0, length);
        memcpy(data, answer, sizeof answer);
        return 64;
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }

private:
    bool pending_ = false;
};

int overhead(long n) {
    CSCardReader::setTransport(std::make_unique<InstantDevice>());
    hid_device_info info{};
    info.path = const_cast<char*>("instant");
    HKeyReader reader(nullptr, &info, 0, "", "Instant");
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char out[16];
    unsigned short outLen = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        outLen = sizeof out;
        if (reader.transmitCard(SCARD_PROTOCOL_T1, apdu, 5, out, &outLen, 0) != SCARD_S_SUCCESS)
            return 1;
    }
    report("bridge-overhead", n, Clock::now() - start, peerkit::hex(out, outLen));
    return 0;
}

// A vpcd card in a thread of this process that answers every APDU with 9000 at once.
class InstantCard {
public:
    // The card is the client and connects to vpcd's port on the loopback address. If that fails,
    // no thread starts and nothing is reported here; pcscdRoundTrip relies on waitForCard to
    // notice.
    explicit InstantCard(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const int one = 1;
        // Without TCP_NODELAY a small answer could be held back until earlier data is
        // acknowledged, and that wait would count as round-trip time.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~InstantCard() {
        // The order matters: shutdown ends the recv in which serve() may be blocked, join waits
        // for the thread to leave, and only then is the descriptor closed, so the thread can't use
        // a number the system has already given to something else.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }

private:
    bool readAll(unsigned char* p, size_t n) {
        while (n > 0) {
            const int one = 1;  // acknowledge at once: vpcd sends a message in two writes
            // Set again before each recv because Linux doesn't keep TCP_QUICKACK on permanently.
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t r = recv(fd_, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void answer(const std::vector<unsigned char>& data) {
        // The length goes first, high byte first: 90 00 is sent as 00 02 90 00. Both parts leave
        // in one send, and MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE that would end the process.
        std::vector<unsigned char> m{uint8_t(data.size() >> 8), uint8_t(data.size())};
        m.insert(m.end(), data.begin(), data.end());
        send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
    }
    void serve() {
        unsigned char header[2];
        std::vector<unsigned char> message(65536);
        while (readAll(header, 2)) {
            const size_t n = size_t(header[0]) << 8 | header[1];
            if (!readAll(message.data(), n))
                return;
            // A one-byte message is a control code, not an APDU: 4 asks for the ATR, and the
            // others get no reply.
            if (n == 1 && message[0] == 4)
                answer(peerkit::fromHex(pcsclab::kT1Atr));
            else if (n > 1)
                answer({0x90, 0x00});
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

int pcscdRoundTrip(long n) {
    pcsclab::PcscLab lab;
    // Declared after lab, so it is destroyed first and disconnects while the lab still exists.
    InstantCard card(lab.port(0));
    if (!pcsclab::PcscLab::waitForCard(pcsclab::kReader, true))
        return 1;
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    if (SCardConnect(context, pcsclab::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle,
                     &protocol) != SCARD_S_SUCCESS)
        return 1;
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char out[16];
    DWORD outLen = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        outLen = sizeof out;
        if (SCardTransmit(handle, SCARD_PCI_T1, apdu, 5, nullptr, out, &outLen) != SCARD_S_SUCCESS)
            return 1;
    }
    report("pcscd-roundtrip", n, Clock::now() - start, peerkit::hex(out, outLen));
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks a wrong argument count or an unknown mode; the modes themselves return 1
    // when a run fails.
    if (argc != 3)
        return 2;
    const std::string what = argv[1];
    const long n = atol(argv[2]);
    setenv("NEXA_TRACE_DIR", "/nonexistent", 1);
    if (what == "ours")
        return ours(n);
    if (what == "pyscard")
        return pyscard(n);
    if (what == "overhead")
        return overhead(n);
    if (what == "pcscd")
        return pcscdRoundTrip(n);
    return 2;
}
