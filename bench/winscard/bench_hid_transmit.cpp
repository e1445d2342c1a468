// SCardTransmit of a 5-byte command with a 258-byte answer, through one PC/SC library loaded by
// path: libnexahipki (its built-in layer, the emulated token reader chip) or pcsc-lite's
// libpcsclite.so.1 (pcscd + vsmartcard-vpcd); testing/pcsc's card emulator answers both.
//   bench_hid_transmit ours N | pcscd N
// Prints "<what> <per second> <microseconds each> last <hex of the last response>".
#include "testing/hid/hid_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Hex text rather than bytes, because the emulators take their answers as "command=answer"
// strings; run converts it once, before the clock starts.
const std::string kCommand = "00b0000000";
// 512 hex digits make 256 bytes of 0xCC, and the status word 9000 adds two, giving the 258 bytes.
const std::string kAnswer = std::string(512, 'c') + "9000";

// The PC/SC functions of one library.
struct Pcsc {
    // RTLD_LOCAL keeps the library's names out of the global scope, so the calls go through the
    // pointers looked up here. A library that fails to load or lacks one of the names throws, and
    // nothing in this program catches it.
    explicit Pcsc(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle)
            throw std::runtime_error(dlerror());
        establish = reinterpret_cast<decltype(establish)>(dlsym(handle, "SCardEstablishContext"));
        list = reinterpret_cast<decltype(list)>(dlsym(handle, "SCardListReaders"));
        connect = reinterpret_cast<decltype(connect)>(dlsym(handle, "SCardConnect"));
        transmit = reinterpret_cast<decltype(transmit)>(dlsym(handle, "SCardTransmit"));
        disconnect = reinterpret_cast<decltype(disconnect)>(dlsym(handle, "SCardDisconnect"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "SCardReleaseContext"));
        // This is a data object, not a function, so dlsym yields its address. Taking it from the
        // loaded library avoids the SCARD_PCI_T1 macro, which would need a library at link time.
        t1 = static_cast<const SCARD_IO_REQUEST*>(dlsym(handle, "g_rgSCardT1Pci"));
        if (!establish || !list || !connect || !transmit || !disconnect || !release || !t1)
            throw std::runtime_error(std::string("PC/SC names missing in ") + path);
    }
    void* handle;
    // decltype only takes the type from the header's declaration and does not use the function, so
    // no PC/SC library has to be linked.
    decltype(&SCardEstablishContext) establish;
    decltype(&SCardListReaders) list;
    decltype(&SCardConnect) connect;
    decltype(&SCardTransmit) transmit;
    decltype(&SCardDisconnect) disconnect;
    decltype(&SCardReleaseContext) release;
    const SCARD_IO_REQUEST* t1;
};

int run(const char* what, const char* library, long n) {
    Pcsc p(library);
    SCARDCONTEXT context = 0;
    if (p.establish(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 1;
    char names[512];
    DWORD length = sizeof names;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // The list is a run of NUL-terminated names, so passing names on as a plain string connects to
    // the first reader.
    if (p.list(context, nullptr, names, &length) != SCARD_S_SUCCESS ||
        p.connect(context, names, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active) !=
            SCARD_S_SUCCESS)
        return 1;
    const auto command = peerkit::fromHex(kCommand);
    unsigned char out[300];
    DWORD outLen = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        // Capacity on entry, response length on return. Without the reset, each call would be
        // offered only the length of the response before it.
        outLen = sizeof out;
        if (p.transmit(card, p.t1, command.data(), command.size(), nullptr, out, &outLen) !=
            SCARD_S_SUCCESS)
            return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 1000 calls in 2 s print 500.0 per second and 2000.00 microseconds each.
    printf("%s %.1f %.2f last %s\n", what, double(n) / seconds, seconds * 1e6 / double(n),
           peerkit::hex(out, outLen).c_str());
    p.disconnect(card, SCARD_LEAVE_CARD);
    p.release(context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string what = argv[1];
    const long n = atol(argv[2]);
    peerkit::TempDir locks;
    // Set before run loads the library, so that the library already sees the private directory.
    setenv("TMPDIR", locks.path().c_str(), 1);
    if (what == "ours") {
        hidlab::ChipOptions options;
        options.answers = {kCommand + "=" + kAnswer};
        hidlab::HidChip chip(options);
        // The chip has to be published before run looks for readers, and it stays in scope until
        // run has returned.
        chip.publish();
        return run("nexahipki", NEXA_HID_MODULE, n);
    }
    pcsclab::PcscLab lab;
    pcsclab::CardOptions card;
    card.answers = {kCommand + "=" + kAnswer};
    pcsclab::CardEmulator emulator(lab, card);
    const std::string client = pcsclab::PcscLab::clientEnvironment();
    // setenv wants name and value apart, so the text is split at the first equals sign; a value
    // may itself contain more of them.
    const size_t equals = client.find('=');
    setenv(client.substr(0, equals).c_str(), client.substr(equals + 1).c_str(), 1);
    return run("pcsclite", "libpcsclite.so.1", n);
}
