/*
 * Parses the tool's command line and runs over the PC/SC readers, either printing each one's state
 * or sending each a conversion control code. ConvertAll owns the context: it fetches the reader
 * names as one block, hands them one by one to convertReader or listReader, and releases the
 * context last. The global verbose flag, set while parsing, decides whether failures and
 * conversion results are printed.
 */
#include "hidreader/bridge/tavrin.h"

#include <PCSC/winscard.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#ifndef SCARD_CTL_CODE
#define SCARD_CTL_CODE(code) (0x42000000 + (code))
#endif

bool verbose = false;

TavrinOptions parseTavrinArguments(int argc, const char* const* argv) {
    TavrinOptions options;
    const char* self = argc > 0 && argv[0] ? argv[0] : "";
    const char* slash = std::strrchr(self, '/');
    const char* backslash = std::strrchr(self, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    // A path picks the mode by the text after its last separator: "/opt/x-convert" gives
    // kModeConvert, "/opt/x" kModeList. A bare name leaves the default of TavrinOptions.
    if (separator)
        options.mode = std::strstr(separator, "convert") ? kModeConvert : kModeList;
    for (int i = 1; i < argc; ++i) {
        // A null argument becomes an empty string and, like an unknown option, is ignored. Of -l
        // and -c the last one wins, and both override the program name.
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "-v")
            verbose = true;
        else if (arg == "-l")
            options.mode = kModeList;
        else if (arg == "-c")
            options.mode = kModeConvert;
        else if (arg == "-f")
            options.follow = true;
    }
    return options;
}

namespace {

LONG convertReader(SCARDCONTEXT context, const char* reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Direct mode with no protocol connects to the reader itself, so no card has to be inserted.
    LONG result = SCardConnect(context, reader, SCARD_SHARE_DIRECT, 0, &card, &protocol);
    if (result != SCARD_S_SUCCESS) {
        if (verbose)
            printf("An error occurred connecting to reader: '%s', 0x%08x\n", reader,
                   unsigned(result));
        return result;
    }
    DWORD returned = 0;
    result = SCardControl(card, 0x312000, nullptr, 0, nullptr, 0, &returned);
    if (verbose) {
        if (result != SCARD_S_SUCCESS)
            printf("An error occurred, converting reader: '%s', 0x%08x\n", reader,
                   unsigned(result));
        else
            printf("Reader converted successfully: '%s'\n", reader);
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return result;
}

LONG listReader(SCARDCONTEXT context, const char* reader) {
    printf("Checking Reader: '%s'\n", reader);
    SCARD_READERSTATE state{};
    state.szReader = reader;
    // SCARD_STATE_UNAWARE with a zero timeout makes the call report the current state at once
    // instead of waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG result = SCardGetStatusChange(context, 0, &state, 1);
    printf("SCardGetStatusChange(): result: 0x%08X, state: 0x%08X\n", unsigned(result),
           unsigned(state.dwEventState));
    return result;
}

}  // namespace

LONG ConvertAll(int convert) {
    SCARDCONTEXT context = 0;
    bool haveContext = false;
    std::unique_ptr<char[]> readers;
    LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (result == SCARD_S_SUCCESS) {
        haveContext = true;
        DWORD length = 0;
        result = SCardListReaders(context, nullptr, nullptr, &length);
        if (result == SCARD_S_SUCCESS && length > 0) {
            // The first call only asked for the length. The extra zero byte guarantees that the
            // walk below ends.
            readers = std::make_unique<char[]>(length + 1);
            readers[length] = '\0';
            result = SCardListReaders(context, nullptr, readers.get(), &length);
        }
    }
    if (result == SCARD_S_SUCCESS && readers) {
        // The names lie back to back, each with its own terminator, and an empty name ends the
        // list: "A\0B\0\0" yields A, then B.
        for (const char* name = readers.get(); *name; name += std::strlen(name) + 1) {
            printf("Reader: '%s'\n", name);
            result = convert ? convertReader(context, name) : listReader(context, name);
        }
    }
    if (haveContext)
        SCardReleaseContext(context);
    if (verbose && result != SCARD_S_SUCCESS)
        printf("An error occurred: 0x%08x\n", unsigned(result));
    fflush(stdout);
    return result;
}
