// The pcsc-lite peer of the card benchmarks: sends given APDUs to the lab's reader itself.
#pragma once

#include "testing/pcsc/pcsc_lab.h"

#include <PCSC/winscard.h>

#include <stdexcept>
#include <vector>

class PcscReplayer {
public:
    using Bytes = std::vector<unsigned char>;

    PcscReplayer() {
        check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_));
        check(SCardConnect(context_, pcsclab::kReader, SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_));
    }
    ~PcscReplayer() {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(context_);
    }
    PcscReplayer(const PcscReplayer&) = delete;
    PcscReplayer& operator=(const PcscReplayer&) = delete;

    // The answer's data; anything but 90xx throws.
    Bytes send(const Bytes& apdu) {
        unsigned char answer[260];
        DWORD length = sizeof answer;
        check(SCardTransmit(card_, protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0,
                            apdu.data(), apdu.size(), nullptr, answer, &length));
        if (length < 2 || answer[length - 2] != 0x90)
            throw std::runtime_error("the card refused a replayed command");
        return Bytes(answer, answer + length - 2);
    }

    // Sends the APDUs in order (in one transaction when asked); the last one's answer data.
    Bytes sendAll(const std::vector<Bytes>& apdus, bool oneTransaction) {
        if (oneTransaction)
            check(SCardBeginTransaction(card_));
        Bytes last;
        for (const auto& apdu : apdus)
            last = send(apdu);
        if (oneTransaction)
            check(SCardEndTransaction(card_, SCARD_LEAVE_CARD));
        return last;
    }

    // Sends the APDUs in one transaction; the answers of the READ BINARY commands joined (a result
    // read back from a file), else the last answer's data.
    Bytes sendJoiningReads(const std::vector<Bytes>& apdus) {
        check(SCardBeginTransaction(card_));
        Bytes last, read;
        for (const auto& apdu : apdus) {
            last = send(apdu);
            if (apdu[1] == 0xB0)
                read.insert(read.end(), last.begin(), last.end());
        }
        check(SCardEndTransaction(card_, SCARD_LEAVE_CARD));
        return read.empty() ? last : read;
    }

private:
    static void check(LONG rv) {
        if (rv != SCARD_S_SUCCESS)
            throw std::runtime_error(pcsc_stringify_error(rv));
    }

    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};
