// The MIFARE Classic pseudo-commands of the NFC reader: FF FF 10, operation, (unused), target,
// block, operation data. Each becomes controller commands sent as raw pseudo-commands.
#include "hidreader/bridge/nfc_reader.h"

#include "hidreader/bridge/trace.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

// The margin of 10000 keeps verifyTagPresent's sum from wrapping: adding its 500 ms still gives a
// huge number, which no real clock value exceeds.
constexpr uint64_t kMifareFresh = ~uint64_t(0) - 10000;  // 2^64 - 10001: fresh for every test
constexpr size_t kMaxListed = 2;

// One accepted operation and the sizes transmitCardMifare checks before it reads the input or
// writes an answer.
struct Operation {
    unsigned char code;
    size_t commandBytes;  // bytes of the pseudo-command the operation reads
    size_t dataBytes;     // operation data from byte 7
    size_t answerBytes;   // answer buffer needed
};

// With a block operation commandBytes is 7 + dataBytes, as 23 = 7 + 16 for 0xA0. The 18 answer
// bytes of 0x30 are 16 of data and the two status bytes. Listing has 0 here because its size
// depends on the tags found, so mifareList checks the room itself.
constexpr Operation kOperations[] = {
    {0x00, 4, 0, 0},   {0x01, 4, 0, 2},   {0x02, 6, 0, 2}, {0x30, 7, 0, 18}, {0x60, 17, 10, 2},
    {0x61, 17, 10, 2}, {0xA0, 23, 16, 2}, {0xB0, 7, 0, 2}, {0xC0, 11, 4, 2}, {0xC1, 11, 4, 2},
};

const Operation* findOperation(unsigned char code) {
    for (const Operation& op : kOperations)
        if (op.code == code)
            return &op;
    return nullptr;
}

// Does no bounds check: the caller must have made sure of two free bytes at *outLen.
void append(unsigned char* out, unsigned short* outLen, unsigned char a, unsigned char b) {
    out[(*outLen)++] = a;
    out[(*outLen)++] = b;
}

}  // namespace

// The flag and the card's power state move together. Switching off leaves the card unpowered,
// which sends the next getStatus into a full poll instead of the quick presence check.
void NFCReader::setMifareMode(bool on) {
    m_bMifareMode = on;
    if (m_pCard)
        m_pCard->m_bPowered = on;
}

// Wraps the command so that transmitCard takes it as a raw pseudo-command, then turns the
// controller's status byte into a two-byte status word or a PC/SC error. Selecting sends FF FF 00
// 00 03 D4 54 tg, where 03 counts D4 and the two command bytes.
LONG NFCReader::mifareExchange(unsigned long protocol, const unsigned char* command, size_t length,
                               unsigned char expected, size_t dataWanted, unsigned char* out,
                               unsigned short* outLen) {
    std::vector<unsigned char> pseudo = {
        0xFF, 0xFF, 0x00, 0x00, static_cast<unsigned char>(length + 1), 0xD4};
    pseudo.insert(pseudo.end(), command, command + length);
    unsigned char answer[258];
    unsigned short answerLen = sizeof answer;
    const LONG sent =
        transmitCard(protocol, pseudo.data(), static_cast<unsigned short>(pseudo.size()), answer,
                     &answerLen, sizeof answer);
    *outLen = 0;
    // A failed transfer or an unexpected answer is reported as 6F FF under SCARD_S_SUCCESS, so the
    // caller must look at the status word too. A read needs 3 + 16 = 19 bytes here.
    if (sent != SCARD_S_SUCCESS || answerLen < 3 || answer[0] != 0xD5 || answer[1] != expected ||
        (answer[2] == 0 && answerLen < 3 + dataWanted)) {
        append(out, outLen, 0x6F, 0xFF);
        return SCARD_S_SUCCESS;
    }
    const unsigned char status = answer[2];
    if (status == 0x00) {
        hid_EncTrace(2, "PROCES_RESPONSE: OK");
        std::memcpy(out, answer + 3, dataWanted);
        *outLen = static_cast<unsigned short>(dataWanted);
        append(out, outLen, 0x90, 0x00);
        return SCARD_S_SUCCESS;
    }
    if (status == 0x14) {
        hid_EncTrace(2, "PROCES_RESPONSE: AUTH ERROR");
        append(out, outLen, 0x63, 0x00);
        return SCARD_S_SUCCESS;
    }
    if (status == 0x01) {
        hid_EncTrace(2, "PROCES_RESPONSE: TIMEOUT");
        // A timeout alone does not tell a silent tag from a missing one, so a fresh poll decides.
        // No status word is written; *outLen stays 0.
        return forceVerifyTagPresent() ? SCARD_W_UNRESPONSIVE_CARD : SCARD_W_REMOVED_CARD;
    }
    hid_EncTrace(2, "PROCES_RESPONSE: ERROR: %d", int(status));
    if (!forceVerifyTagPresent())
        return SCARD_W_REMOVED_CARD;
    append(out, outLen, 0x6A, 0x80);
    return SCARD_S_SUCCESS;
}

LONG NFCReader::mifareLeave(unsigned char* out, unsigned short* outLen) {
    hid_EncTrace(2, "NFCReader->transmitCardMifare(): disable MIFARE mode");
    // Both steps come before getStatus: with the card unpowered it must poll the field again,
    // which also turns RATS back on.
    m_lastCheckTime = 0;
    setMifareMode(false);
    if (!getStatus(nullptr))
        return SCARD_E_UNEXPECTED;
    *outLen = 0;
    append(out, outLen, 0x90, 0x00);
    return SCARD_S_SUCCESS;
}

// Polls once with RATS on to learn whether a target is there, then lists with RATS off and keeps
// the tags that look like MIFARE Classic. The success answer is the count, then Tg and four
// identifier bytes per tag, then 90 00; one tag gives 8 bytes.
LONG NFCReader::mifareList(unsigned char* out, unsigned short* outLen) {
    hid_EncTrace(2, "NFCReader->transmitCardMifare(): list tags");
    if (!do_sam_cfg() || !getStatus(nullptr))
        return SCARD_E_UNEXPECTED;
    if (!sendRow(kRatsOnRow, nullptr))
        return SCARD_E_UNEXPECTED;
    Answer poll;
    if (!sendRow(kAutoPollRow, &poll))
        return SCARD_E_UNEXPECTED;
    // Located before the next command goes out, because lastReceived() has to belong to this
    // answer. The frame points into poll, which must outlive it.
    const Frame polled = locateFrame(poll.data, poll.arrived(lastReceived()));
    pauseAfterPoll();
    if (!do_sam_cfg())
        return SCARD_E_UNEXPECTED;
    if (!polled.valid || polled.len < 3) {
        if (*outLen < 2)
            return SCARD_E_INSUFFICIENT_BUFFER;
        *outLen = 0;
        append(out, outLen, 0x6F, 0xFF);
        return SCARD_S_SUCCESS;
    }
    if (polled.tfi[2] == 0) {
        if (*outLen < 3)
            return SCARD_E_INSUFFICIENT_BUFFER;
        out[0] = 0x00;
        *outLen = 1;
        append(out, outLen, 0x90, 0x00);
        return SCARD_S_SUCCESS;
    }
    if (!sendRow(kRatsOffRow, nullptr))
        return SCARD_E_UNEXPECTED;
    Answer listing;
    if (!sendRow(kListRow, &listing))
        return SCARD_E_UNEXPECTED;
    const Frame listed = locateFrame(listing.data, listing.arrived(lastReceived()));
    const unsigned targets = listed.valid && listed.len >= 3 ? listed.tfi[2] : 0;
    // The worst case is every target being kept: two need 13 bytes, one for the count, 2 * 5 for
    // the tags and 2 for the status word. An invalid frame counts as 0 targets, and the 3 bytes
    // then asked for also hold 6F FF.
    if (*outLen < 5 * targets + 3)
        return SCARD_E_INSUFFICIENT_BUFFER;
    // Entries: Tg, SENS_RES (2), SEL_RES, identifier length, identifier; each is read only when
    // it lies wholly within the answer, and the next starts after this one's identifier.
    std::vector<unsigned char> tags;
    unsigned count = 0;
    size_t at = 3;
    bool cut = !listed.valid || listed.len < 3 || targets > kMaxListed;
    for (unsigned i = 0; i < targets && !cut; ++i) {
        // The first test makes the length byte at + 4 readable before the second uses it. One
        // target with a 4-byte identifier needs 3 + 5 + 4 = 12 bytes.
        if (at + 5 > listed.len || at + 5 + listed.tfi[at + 4] > listed.len) {
            cut = true;
            break;
        }
        const unsigned char* entry = listed.tfi + at;
        // Bit 0x08 of SEL_RES marks MIFARE Classic: 0x08 and 0x18 pass, 0x00 and 0x20 do not.
        // Longer identifiers are left out, as each listed tag has a fixed five bytes.
        if ((entry[3] & 0x08) != 0 && entry[4] == 4) {
            tags.push_back(entry[0]);
            tags.insert(tags.end(), entry + 5, entry + 9);
            ++count;
        }
        at += 5 + entry[4];
    }
    *outLen = 0;
    if (cut) {
        append(out, outLen, 0x6F, 0xFF);
        return SCARD_S_SUCCESS;
    }
    out[(*outLen)++] = static_cast<unsigned char>(count);
    if (!tags.empty())
        std::memcpy(out + *outLen, tags.data(), tags.size());
    *outLen = static_cast<unsigned short>(*outLen + tags.size());
    append(out, outLen, 0x90, 0x00);
    if (count == 0) {
        // This poll turns RATS on again, which was switched off for the listing.
        forceVerifyTagPresent();
        setMifareMode(false);
    } else {
        // Powered and fresh, the card is not polled again by getStatus. The value lasts until
        // transmitCard stores a real time after an exchange.
        m_lastCheckTime = kMifareFresh;
        setMifareMode(true);
    }
    return SCARD_S_SUCCESS;
}

LONG NFCReader::transmitCardMifare(unsigned long protocol, const unsigned char* in,
                                   unsigned short inLen, unsigned char* out, unsigned short* outLen,
                                   unsigned short) {
    hid_EncTrace(2, "NFCReader->transmitCardMifare()");
    // Reads in[3] before inLen is tested, so the caller must pass at least four bytes;
    // transmitCard comes here only with more than four.
    const Operation* op = findOperation(in[3]);
    if (!op) {
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): invalid cmd 0x%02x", in[3]);
        return SCARD_E_INVALID_PARAMETER;
    }
    if (inLen < op->commandBytes || !out)
        return SCARD_E_INVALID_PARAMETER;
    if (*outLen < op->answerBytes)
        return SCARD_E_INSUFFICIENT_BUFFER;
    if (op->code == 0x00)
        return mifareList(out, outLen);
    if (op->code == 0x01)
        return mifareLeave(out, outLen);
    // Listing and leaving are dealt with above because they accept four-byte commands, which have
    // no target at in[5].
    const unsigned char tg = in[5];
    if (op->code == 0x02) {
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): select");
        const unsigned char select[] = {0x54, tg};
        return mifareExchange(protocol, select, sizeof select, 0x55, 0, out, outLen);
    }
    const unsigned char block = in[6];
    // The switch only traces; the command for all of these operations is built in one way below
    // it.
    switch (op->code) {
    case 0x30:
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): read 0x%02x", block);
        break;
    case 0x60:
    case 0x61:
        // The key is never traced.
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): authenticate A / B: 0x%02x", op->code);
        break;
    case 0xA0:
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): write 0x%02x", block);
        break;
    case 0xB0:
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): transfer 0x%02x", block);
        break;
    default:
        hid_EncTrace(2, "NFCReader->transmitCardMifare(): inc/dec 0x%02x: 0x%02x", op->code, block);
        break;
    }
    std::vector<unsigned char> command = {0x40, tg, op->code, block};
    command.insert(command.end(), in + 7, in + 7 + op->dataBytes);
    // Only a read brings data back, one block of 16 bytes; the others answer with a status alone.
    const LONG rv = mifareExchange(protocol, command.data(), command.size(), 0x41,
                                   op->code == 0x30 ? 16 : 0, out, outLen);
    // For an authentication this buffer holds the key. A plain memset just before the memory is
    // freed could be optimised away.
    OPENSSL_cleanse(command.data(), command.size());
    return rv;
}
