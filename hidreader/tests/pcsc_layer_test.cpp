// The bridge's PC/SC layer in-process over the emulated token reader chip and the emulated NFC
// controller of testing/hid (drop-in hidapi), with testing/pcsc's card emulator as their cards.
#include "hidreader/bridge/context.h"
#include "hidreader/bridge/pcsc_layer.h"
#include "hidreader/bridge/reader.h"
#include "testing/hid/hid_lab.h"
#include "testing/hid/nfc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kToken = "Nexafil Rindo 00";
constexpr const char* kNfc = "Nexafil NFC Rindo 01";

std::vector<std::string> splitMulti(const char* list) {
    std::vector<std::string> names;
    for (const char* p = list; *p; p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", locks_.path().c_str(), 1);
        CSCardReader::setClock(nullptr);
        CSCardReader::setTransport(nullptr);
    }
    void TearDown() override {
        for (SCARDCONTEXT c : contexts_)
            SCardReleaseContext(c);
        unsetenv("NEXA_HID_DEVICES");
    }
    SCARDCONTEXT establish() {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        contexts_.push_back(context);
        return context;
    }
    void release(SCARDCONTEXT context) {
        EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
        contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
    }
    static std::vector<std::string> list(SCARDCONTEXT context, LONG* result = nullptr) {
        DWORD length = 0;
        LONG r = SCardListReaders(context, nullptr, nullptr, &length);
        std::vector<char> buffer(length > 0 ? length : 1);
        if (r == SCARD_S_SUCCESS)
            r = SCardListReaders(context, nullptr, buffer.data(), &length);
        if (result)
            *result = r;
        return r == SCARD_S_SUCCESS ? splitMulti(buffer.data()) : std::vector<std::string>{};
    }
    static std::vector<unsigned char> transmit(SCARDHANDLE card, const std::string& hex,
                                               LONG& result) {
        const auto apdu = peerkit::fromHex<std::vector<unsigned char>>(hex);
        std::vector<unsigned char> out(300);
        DWORD length = DWORD(out.size());
        result = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr,
                               out.data(), &length);
        out.resize(result == SCARD_S_SUCCESS ? length : 0);
        return out;
    }

    peerkit::TempDir locks_;
    std::vector<SCARDCONTEXT> contexts_;
};

}  // namespace

// Both emulated readers are listed, sorted, with their numbers; the buffer rules of the list.
TEST_F(LayerTest, ListsBothReadersWithBufferRules) {
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    EXPECT_EQ(list(context), (std::vector<std::string>{kNfc, kToken}));

    const DWORD total = DWORD(std::strlen(kToken) + std::strlen(kNfc) + 3);
    DWORD length = 0;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, total);
    std::vector<char> small(total - 1, 'x');
    length = DWORD(small.size());
    EXPECT_EQ(SCardListReaders(context, nullptr, small.data(), &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, total);
    EXPECT_EQ(small[0], 'x') << "nothing written into a short buffer";

    char* block = nullptr;
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReaders(context, nullptr, reinterpret_cast<char*>(&block), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(length, total);
    EXPECT_EQ(splitMulti(block), (std::vector<std::string>{kNfc, kToken}));
    EXPECT_EQ(SCardFreeMemory(context, block), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(context, block), SCARD_S_SUCCESS) << "a second free finds nothing";

    hidlab::HidChip::publish({});
    LONG result = 0;
    length = 77;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length),
              SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(list(context, &result).empty());
    EXPECT_EQ(result, SCARD_E_NO_READERS_AVAILABLE);
}

// Connect, status (given buffers and allocated ones), transmit and disconnect on both readers;
// the card emulators got exactly the APDUs sent.
TEST_F(LayerTest, ConnectStatusTransmitOnBothReaders) {
    hidlab::HidChip token({.answers = {"00A4040000=6F058403001122339000"}});
    hidlab::NfcChip nfc({.answers = {"00A4040000=6F0384010A9000"}});
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    struct Case {
        const char* reader;
        const char* answer;
        std::function<std::vector<std::string>()> apdus;
    };
    const Case cases[] = {
        {kToken, "6f058403001122339000", [&] { return token.apdus(); }},
        {kNfc, "6f0384010a9000", [&] { return nfc.apdus(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(context, c.reader, SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_GT(card, 0);
        EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T0)) << "T=0 offered and preferred";

        char name[64] = {};
        DWORD nameLength = sizeof name, state = 0, active = 0, atrLength = 33;
        unsigned char atr[33] = {};
        ASSERT_EQ(SCardStatus(card, name, &nameLength, &state, &active, atr, &atrLength),
                  SCARD_S_SUCCESS);
        EXPECT_STREQ(name, c.reader);
        EXPECT_EQ(nameLength, std::strlen(c.reader) + 1);
        EXPECT_EQ(state, DWORD(SCARD_POWERED | SCARD_PRESENT));
        EXPECT_EQ(active, protocol);
        EXPECT_GT(atrLength, 0u);

        char* nameBlock = nullptr;
        unsigned char* atrBlock = nullptr;
        DWORD nameAuto = SCARD_AUTOALLOCATE, atrAuto = SCARD_AUTOALLOCATE;
        ASSERT_EQ(SCardStatus(card, reinterpret_cast<char*>(&nameBlock), &nameAuto, nullptr,
                              nullptr, reinterpret_cast<unsigned char*>(&atrBlock), &atrAuto),
                  SCARD_S_SUCCESS);
        EXPECT_STREQ(nameBlock, c.reader);
        EXPECT_EQ(nameAuto, nameLength);
        EXPECT_EQ(atrAuto, atrLength);
        EXPECT_EQ(std::memcmp(atrBlock, atr, atrLength), 0);
        EXPECT_EQ(SCardFreeMemory(context, nameBlock), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardFreeMemory(0, atrBlock), SCARD_S_SUCCESS) << "context 0 searches all";

        DWORD small = 3;
        EXPECT_EQ(SCardStatus(card, name, &small, nullptr, nullptr, nullptr, nullptr),
                  SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(small, nameLength);

        LONG result = 0;
        EXPECT_EQ(transmit(card, "00A4040000", result),
                  peerkit::fromHex<std::vector<unsigned char>>(c.answer));
        EXPECT_EQ(result, SCARD_S_SUCCESS);
        EXPECT_EQ(c.apdus(), (std::vector<std::string>{"00a4040000"}));
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  SCARD_E_INVALID_HANDLE);
    }
}
