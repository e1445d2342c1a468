/*
 * Talks to the NFC controller by wrapping its frames in device messages, and derives card presence
 * from the answers. getStatus is the hub: a card marked present and powered gets the quick check
 * of verifyTagPresent, while any other state leads to fullPoll, which configures the controller,
 * polls the field and fills the card object. Clearing m_bPowered is therefore how other methods
 * ask for a new poll. transmitCard sends APDUs and raw commands, powering the card first if
 * needed, and a good exchange renews the time that lets verifyTagPresent skip its query.
 */
#include "hidreader/bridge/nfc_reader.h"

#include "hidreader/bridge/trace.h"
#include "hidreader/hid_protocol.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Rows: the device header, the CCID-style block (length 4), FF FF A0, an extended PN533 frame.
#define NFC_ROW(hl, ...)                                                                        \
    {                                                                                           \
        0x01, 0x01, 0x00, hl, 0x6F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, \
            0xFF, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, __VA_ARGS__                               \
    }

// Each row is sent at its full 38 bytes with zeros behind the frame; the header gives the real
// length. Byte 3 is the frame's LEN + 23, so LEN 4 gives 0x1B. Row kExchangeRow has its lengths
// left at zero and is only a template for transmitCard.
const unsigned char NFCReader::Commands[11][NFCReader::kRow] = {
    NFC_ROW(0x1B, 0x00, 0x04, 0xFC, 0xD4, 0x14, 0x01, 0xFF, 0x18, 0x00),
    NFC_ROW(0x1C, 0x00, 0x05, 0xFB, 0xD4, 0x60, 0x0E, 0x01, 0x20, 0x9D, 0x00),
    NFC_ROW(0x1C, 0x00, 0x05, 0xFB, 0xD4, 0x60, 0x01, 0x01, 0x23, 0xA7, 0x00),
    NFC_ROW(0x1D, 0x00, 0x06, 0xFA, 0xD4, 0x60, 0x01, 0x01, 0x20, 0x23, 0x87, 0x00),
    NFC_ROW(0x22, 0x00, 0x0B, 0xF5, 0xD4, 0x60, 0x01, 0x01, 0x20, 0x23, 0x04, 0x03, 0x02, 0x01,
            0x00, 0x7D, 0x00),
    {0x01, 0x01, 0x00, 0x00, 0x6F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
     0xFF, 0xFF, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xD4, 0x40, 0x01},
    NFC_ROW(0x1A, 0x00, 0x03, 0xFD, 0xD4, 0x00, 0x06, 0x26, 0x00),
    NFC_ROW(0x1A, 0x00, 0x03, 0xFD, 0xD4, 0x44, 0x00, 0xE8, 0x00),
    NFC_ROW(0x1A, 0x00, 0x03, 0xFD, 0xD4, 0x12, 0x04, 0x16, 0x00),
    NFC_ROW(0x1A, 0x00, 0x03, 0xFD, 0xD4, 0x12, 0x34, 0xE6, 0x00),
    NFC_ROW(0x1B, 0x00, 0x04, 0xFC, 0xD4, 0x4A, 0x02, 0x00, 0xE0, 0x00),
};

#undef NFC_ROW

// The expected answer to the SAM configuration. do_sam_cfg compares 38 bytes, so the zeros after
// the listed ones must match as well.
const unsigned char NFCReader::Responses[64] = {0x00, 0x00, 0xFF, 0x02, 0xFE,
                                                0xD5, 0x15, 0x16, 0x00};

namespace {

// The controller frame follows the 4-byte device header and the 10-byte block header.
constexpr size_t kFrameAt = 14;
constexpr size_t kSamCompared = 38;
constexpr uint64_t kCacheMs = 500;
constexpr size_t kMaxLen = 0xFFFF - 23;  // the header's length field must hold LEN + 23

// Gives the byte that brings the sum to 0 modulo 256: 0x05 gives 0xFB. The outer mask turns 0x100
// into 0 when the sum is already a multiple of 256.
unsigned char twosComplement(unsigned sum) {
    return static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF);
}

}  // namespace

size_t NFCReader::Answer::arrived(size_t received) const {
    // The announced length is read from the header, so the header must be complete first.
    if (!data || size < hidproto::kHeaderSize)
        return 0;
    const size_t announced = hidproto::kHeaderSize + hidproto::announcedLength(data, size);
    return std::min({announced, received, size_t(size)});
}

namespace {
long g_pollPauseMs = 250;
}  // namespace

// Applies to every reader in the process. The value must not be negative, since clock_nanosleep
// would reject it.
void NFCReader::setPollPause(long milliseconds) {
    g_pollPauseMs = milliseconds;
}

void NFCReader::pauseAfterPoll() {
    timespec ts{g_pollPauseMs / 1000, (g_pollPauseMs % 1000) * 1000000L};
    // An interrupted sleep writes the remaining time back into ts, so the next round sleeps only
    // for the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
    }
}

// Accepts a normal frame (one-byte LEN) and an extended one (FF FF, then a two-byte LEN). The
// result points into the caller's buffer and lives no longer than that. A valid frame may have len
// 0, so callers test len before they read tfi[2].
NFCReader::Frame NFCReader::locateFrame(const unsigned char* answer, size_t arrived) {
    Frame frame;
    if (!answer || arrived < kFrameAt + 5)
        return frame;
    const unsigned char* f = answer + kFrameAt;
    if (f[0] != 0x00 || f[1] != 0x00 || f[2] != 0xFF)
        return frame;
    size_t tfiAt = 0, len = 0;
    // In the extended form LEN is high byte first at f[5] and f[6] and the TFI comes 8 bytes into
    // the frame; otherwise it comes after 5. A normal frame with LEN 2 thus has its TFI at offset
    // 19 and needs 21 bytes.
    if (f[3] == 0xFF && f[4] == 0xFF) {
        if (arrived < kFrameAt + 8)
            return frame;
        len = size_t(f[5]) * 256 + f[6];
        tfiAt = kFrameAt + 8;
    } else {
        len = f[3];
        tfiAt = kFrameAt + 5;
    }
    if (tfiAt + len > arrived)
        return frame;
    frame.valid = true;
    frame.tfi = answer + tfiAt;
    frame.len = len;
    return frame;
}

LONG NFCReader::mapSCardError(unsigned status) {
    // Only the low byte counts, and 0 has no case of its own, so callers should come here with an
    // error status.
    switch (status & 0xFF) {
    case 0x01:
        return SCARD_W_REMOVED_CARD;
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x0A:
    case 0x0B:
        return SCARD_F_COMM_ERROR;
    case 0x07:
    case 0x09:
    case 0x0E:
        return SCARD_E_NO_MEMORY;
    default:
        return SCARD_E_UNEXPECTED;
    }
}

NFCReader::NFCReader(CSCardContext* context, const hid_device_info* info, int index,
                     const char* prefix, const char* displayName)
    : CSCardReader(context, info, index, prefix, displayName) {
    hid_EncTrace(2, "NFCReader->Starting up: '%s'", m_strPath.c_str());
    // The result is not used: a reader whose configuration failed still exists, and each fullPoll
    // configures it again. Within a constructor the call reaches NFCReader's own startup, not an
    // override.
    startup();
    hid_EncTrace(2, "NFCReader->Started up");
}

NFCReader::~NFCReader() {
    hid_EncTrace(2, "~NFCReader->Shutting down");
    // Named with its class because virtual dispatch in a destructor would not reach a derived
    // override anyway.
    NFCReader::shutdown();
    hid_EncTrace(2, "~NFCReader->Shut down");
}

bool NFCReader::startup() {
    return do_sam_cfg();
}

bool NFCReader::shutdown() {
    hid_EncTrace(2, "NFCReader->shutdown()");
    return true;
}

// Sends a fixed row and, if an answer is wanted, lets sendRawCommand fill the Answer, which frees
// the buffer. The row number is not checked.
bool NFCReader::sendRow(int row, Answer* answer) {
    if (!answer)
        return sendRawCommand(Commands[row], int(kRow), nullptr, nullptr, true);
    return sendRawCommand(Commands[row], int(kRow), &answer->data, &answer->size, true);
}

bool NFCReader::do_sam_cfg() {
    hid_EncTrace(2, "NFCReader->do_sam_cfg()");
    Answer answer;
    if (!sendRow(kSamRow, &answer)) {
        hid_EncTrace(2, "NFCReader->do_sam_cfg():sendRawCommand error");
        return false;
    }
    // The size test comes first, so that memcmp reads only within the answer: 14 + 38 = 52 bytes
    // are needed.
    const bool ok = answer.size >= kFrameAt + kSamCompared &&
                    std::memcmp(answer.data + kFrameAt, Responses, kSamCompared) == 0;
    hid_EncTrace(2, "NFCReader->do_sam_cfg(): exit: %d", int(ok));
    return ok;
}

// Returns whether the poll worked, not whether a card is there: an empty field gives true with
// inserted false. When it returns false, inserted is not meaningful.
bool NFCReader::fullPoll(bool& inserted) {
    if (!do_sam_cfg())
        return false;
    hid_EncTrace(2, "NFCReader->getStatus(), sending ENABLE_RATS");
    if (!sendRow(kRatsOnRow, nullptr))
        return false;
    hid_EncTrace(2, "NFCReader->getStatus(), sending AUTO_POLL");
    Answer answer;
    if (!sendRow(kAutoPollRow, &answer))
        return false;
    pauseAfterPoll();
    // Every announced entry must lie within the answer before anything is changed.
    const Frame frame = locateFrame(answer.data, answer.arrived(lastReceived()));
    if (!frame.valid || frame.len < 3)
        return false;
    const unsigned targets = frame.tfi[2];
    hid_EncTrace(2, "NFCReader->getStatus(), targets=%d", int(targets));
    struct Entry {
        unsigned char type;
        const unsigned char* data;
        unsigned len;
    };
    // The entries point into answer, which stays alive until the end of this method.
    std::vector<Entry> entries;
    size_t at = 3;
    for (unsigned i = 0; i < targets; ++i) {
        // The type and length bytes must be there before the length is used. A first entry with 9
        // data bytes needs 3 + 2 + 9 = 14 bytes.
        if (at + 2 > frame.len || at + 2 + frame.tfi[at + 1] > frame.len)
            return false;
        entries.push_back({frame.tfi[at], frame.tfi + at + 2, frame.tfi[at + 1]});
        at += 2 + frame.tfi[at + 1];
    }
    inserted = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        hid_EncTrace(2, "NFCReader->getStatus(), target=%d, type=0x%02X, len=%d", int(i), e.type,
                     int(e.len));
        const bool typeA = e.type == 0x10 || e.type == 0x20;
        const bool typeB = e.type == 0x03 || e.type == 0x23;
        if (!typeA && !typeB) {
            hid_EncTrace(2, "NFCReader->getStatus(), unrecognized type");
            continue;
        }
        const char* kind = typeA ? "A" : "B";
        hid_EncTrace(2, "NFCReader->getStatus(), type %s", kind);
        // An existing card object is updated in place; a new one is made only when the reader has
        // none.
        if (m_pCard) {
            hid_EncTrace(2, "NFCReader->getStatus(), type %s: updateAts...", kind);
        } else {
            m_pCard = new CSCardNfcCard(this, nullptr, 0);
            hid_EncTrace(2, "NFCReader->getStatus(), type %s: new card", kind);
        }
        if (typeA)
            nfcCard()->updateAts(e.data, e.len);
        else
            nfcCard()->updateAtqb(e.data, e.len);
        inserted = true;
        m_targetType = e.type;
        // After type 0x10 the search goes on, so a later recognized entry replaces its data and
        // type; any other recognized type ends it. Entries 0x10 then 0x20 leave m_targetType at
        // 0x20.
        if (e.type != 0x10)
            break;
    }
    return true;
}

bool NFCReader::getStatus(SCARD_READERSTATE* rs) {
    SCARD_READERSTATE own{};
    // Without a caller's record the local one starts from state 0, which never equals the new
    // event. The result is then true unless the poll failed, and callers passing null use it as a
    // success flag.
    if (!rs)
        rs = &own;
    hid_EncTrace(2, "NFCReader->getStatus(), state=0x%p", static_cast<void*>(rs));
    bool inserted = false, active = false;
    if (m_pCard && m_pCard->m_bPresent && m_pCard->m_bPowered) {
        inserted = verifyTagPresent();
        // The check may find the tag present but inactive and clear m_bPowered. The card is still
        // reported as present, and the next call polls in full.
        active = inserted && m_pCard->m_bPowered;
    } else {
        if (!fullPoll(inserted))
            return false;
        active = inserted;
    }
    if (inserted) {
        hid_EncTrace(2, "NFCReader->getStatus(), card inserted");
        // m_pCard is not null here: the quick check requires it, and fullPoll sets inserted only
        // after making or updating it.
        m_pCard->m_bPowered = active;
        m_pCard->m_bPresent = true;
        rs->cbAtr = std::min<DWORD>(m_pCard->getAtrLen(), sizeof rs->rgbAtr);
        std::memcpy(rs->rgbAtr, m_pCard->getAtr(), rs->cbAtr);
    } else if (m_pCard) {
        hid_EncTrace(2, "NFCReader->getStatus(), card NOT inserted");
        m_pCard->m_bPowered = false;
        m_pCard->m_bPresent = false;
    }
    // Every arrival and every departure counts, however the departure was found.
    if (inserted != m_bLastInserted)
        ++m_eventCounter;
    m_bLastInserted = inserted;
    // A CHANGED bit left over from an earlier report would spoil the comparison below.
    rs->dwCurrentState &= ~DWORD(SCARD_STATE_CHANGED);
    DWORD event = inserted ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    if (inserted && rs->cbAtr == 0)
        event |= SCARD_STATE_MUTE;
    // Compared before CHANGED and the counter are added. Going from empty (0x10) to present (0x20)
    // with the counter at 3 gives 0x00030022.
    if ((rs->dwCurrentState & 0xFFFF) != event)
        event |= SCARD_STATE_CHANGED;
    event |= DWORD(m_eventCounter) << 16;
    rs->dwEventState = event;
    return (event & SCARD_STATE_CHANGED) != 0;
}

bool NFCReader::getCurrentStatus(unsigned int& state, bool force) {
    hid_EncTrace(2, "NFCReader->getCurrentStatus(), bForce=%d", int(force));
    SCARD_READERSTATE record{};
    // If the poll fails, the record stays zeroed and state becomes 0, while the return value is
    // still true.
    getStatus(&record);
    state = unsigned(record.dwEventState);
    return true;
}

// Answers from the target type, then from a recent check, and only then by asking the controller.
// It also updates the card's flags, which getStatus reads afterwards.
bool NFCReader::verifyTagPresent() {
    hid_EncTrace(2, "NFCReader->verifyTagPresent()");
    // A card not marked both present and powered makes the remembered check worthless; 0 stands
    // for no check.
    if (m_pCard && !(m_pCard->m_bPresent && m_pCard->m_bPowered))
        m_lastCheckTime = 0;
    // No diagnosis is sent for this type, so a removal shows up only through a full poll, such as
    // the one forceVerifyTagPresent makes.
    if (m_targetType == 0x10) {
        hid_EncTrace(3, "verifyTagPresent: MIFARE TAG: reporting always present");
        return true;
    }
    bool present = false;
    // A check made at 1000 ms is reused up to and including 1500 ms; at 1501 the controller is
    // asked again.
    if (m_lastCheckTime != 0 && !(m_lastCheckTime + kCacheMs < get_elapsed_time())) {
        present = m_pCard && m_pCard->m_bPresent;
        hid_EncTrace(3, "verifyTagPresent: CACHED TAG PRESENT!");
    } else {
        Answer answer;
        if (!sendRow(kDiagnoseRow, &answer))
            return false;
        m_lastCheckTime = get_elapsed_time();
        const Frame frame = locateFrame(answer.data, answer.arrived(lastReceived()));
        // An answer without a status byte becomes -1, which falls into the last branch and is
        // traced as 0xFF.
        const int result = frame.valid && frame.len >= 3 ? frame.tfi[2] : -1;
        if (result == 0) {
            hid_EncTrace(3, "verifyTagPresent: Tag present and active");
            if (m_pCard)
                m_pCard->m_bPowered = m_pCard->m_bPresent = true;
            present = true;
        } else if (result == 0x13) {
            if (m_pCard) {
                m_pCard->m_bPresent = true;
                // Outside MIFARE mode an inactive tag becomes unpowered, so that the next status
                // or APDU polls and activates it again.
                m_pCard->m_bPowered = m_bMifareMode;
            }
            hid_EncTrace(3, "verifyTagPresent: Tag present but NOT active");
            present = true;
        } else {
            hid_EncTrace(3, "verifyTagPresent: Tag NOT present (status: 0x%02X)",
                         unsigned(result & 0xFF));
            if (m_pCard)
                m_pCard->m_bPowered = m_pCard->m_bPresent = m_bMifareMode;
        }
    }
    hid_EncTrace(3, "verifyTagPresent: exit: %d", int(present));
    return present;
}

bool NFCReader::forceVerifyTagPresent() {
    hid_EncTrace(2, "NFCReader->forceVerifyTagPresent()");
    const uint64_t saved = m_lastCheckTime;
    m_lastCheckTime = 0;
    // Unpowering the card steers getStatus past the quick check and into fullPoll, whose answer
    // does not depend on the target type.
    if (m_pCard)
        m_pCard->m_bPowered = false;
    SCARD_READERSTATE record{};
    getStatus(&record);
    // Restored so that the value mifareList stores for a MIFARE session outlives this check.
    m_lastCheckTime = saved;
    hid_EncTrace(2, "NFCReader->forceVerifyTagPresent(): exit");
    // After a failed poll the record is still zero, so the tag counts as absent.
    return (record.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool NFCReader::powerCard() {
    hid_EncTrace(2, "NFCReader->powerCard()");
    return resetCard();
}

bool NFCReader::resetCard() {
    hid_EncTrace(2, "NFCReader->resetCard()");
    // True means that a status could be obtained; it does not say that a card is there.
    return getStatus(nullptr);
}

// Sends nothing to the controller: the cleared flag only makes the next getStatus or transmitCard
// poll again.
bool NFCReader::unpowerCard() {
    hid_EncTrace(2, "NFCReader->unpowerCard()");
    if (m_pCard)
        m_pCard->m_bPowered = false;
    return true;
}

bool NFCReader::negotiateCard() {
    return true;
}

LONG NFCReader::scardControl(unsigned long, const unsigned char*, unsigned short, unsigned char*,
                             unsigned short*) {
    return SCARD_E_INVALID_PARAMETER;
}

// Handles three kinds of input: FF FF 10 goes to transmitCardMifare, other FF FF commands carry a
// raw controller command after five bytes, and anything else is an APDU for the card. On entry
// *outLen is the room in out, on return the length of the answer.
LONG NFCReader::transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                             unsigned char* out, unsigned short* outLen, unsigned short maximum) {
    hid_EncTrace(2, "NFCReader->transmitCard():");
    if (!in || !outLen)
        return SCARD_E_INVALID_PARAMETER;
    const bool pseudo = inLen > 4 && in[0] == 0xFF && in[1] == 0xFF;
    if (pseudo && in[2] == 0x10)
        return transmitCardMifare(protocol, in, inLen, out, outLen, maximum);
    // len is the controller frame's LEN. An APDU gains the three bytes D4 40 01 from the template:
    // 5 bytes give len 8, a message of 35 bytes, a header length of 31 and a block length of 21.
    const size_t len = pseudo ? size_t(inLen) - 5 : size_t(inLen) + 3;
    if (len > kMaxLen)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<unsigned char> message(len + 27, 0);
    std::memcpy(message.data(), Commands[kExchangeRow], 28);
    message[2] = static_cast<unsigned char>((len + 23) >> 8);
    message[3] = static_cast<unsigned char>(len + 23);
    // The block length is stored low byte first, unlike the header length and LEN, which are high
    // byte first.
    const uint32_t block = uint32_t(len + 13);
    for (int i = 0; i < 4; ++i)
        message[5 + i] = static_cast<unsigned char>(block >> (8 * i));
    message[22] = static_cast<unsigned char>(len >> 8);
    message[23] = static_cast<unsigned char>(len);
    message[24] = twosComplement(message[22] + message[23]);
    // A raw command brings its own D4 and so overwrites the template's bytes from 25 on; an APDU
    // goes behind them at 28.
    if (pseudo)
        std::memcpy(message.data() + 25, in + 5, len);
    else if (inLen > 0)
        std::memcpy(message.data() + 28, in, inLen);
    // The sum covers the len bytes from the TFI on. The checksum follows them directly, and a zero
    // byte ends the frame.
    unsigned sum = 0;
    for (size_t i = 25; i < 25 + len; ++i)
        sum += message[i];
    message[25 + len] = twosComplement(sum);
    message[26 + len] = 0x00;

    // The poll activates the target again before the exchange. Its result is not used; if no card
    // is found, the exchange itself reports the error.
    if (m_pCard && !m_pCard->m_bPowered)
        powerCard();
    Answer answer;
    if (!sendRawCommand(message.data(), int(message.size()), &answer.data, &answer.size, true))
        return SCARD_E_UNEXPECTED;
    const Frame frame = locateFrame(answer.data, answer.arrived(lastReceived()));
    const unsigned char* response = nullptr;
    size_t responseLen = 0;
    if (pseudo) {
        if (!frame.valid)
            return SCARD_E_UNEXPECTED;
        // The raw answer is passed on from its TFI, D5, and with its status byte, which
        // mifareExchange examines.
        response = frame.tfi;
        responseLen = frame.len;
    } else {
        if (!frame.valid || frame.len < 3)
            return SCARD_E_UNEXPECTED;
        // An error status marks the card as absent, so the next getStatus polls in full instead of
        // trusting the last check.
        if (frame.tfi[2] != 0) {
            if (m_pCard)
                m_pCard->m_bPresent = false;
            hid_EncTrace(5, "PN command returned error: (0x%02X)", frame.tfi[2]);
            hid_EncTrace(5, "Whole response follows (hex dump)...");
            hid_EncTraceMem(5, "PN response", answer.data, long(answer.arrived(lastReceived())));
            return SCARD_W_REMOVED_CARD;
        }
        // Skips D5, the response code and the status, leaving only the card's own answer.
        response = frame.tfi + 3;
        responseLen = frame.len - 3;
    }
    // A completed exchange counts as a presence check, which spares the controller a query for the
    // next 500 ms.
    m_lastCheckTime = get_elapsed_time();
    // The needed size is returned with the error. The exchange has already taken place, so a retry
    // sends the command to the card a second time.
    if (*outLen < responseLen) {
        *outLen = static_cast<unsigned short>(std::min<size_t>(responseLen, 0xFFFF));
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    *outLen = static_cast<unsigned short>(responseLen);
    // With a null out only the length is reported, and the call still succeeds.
    if (responseLen > 0 && out)
        std::memcpy(out, response, responseLen);
    hid_EncTrace(2, "NFCReader->transmitCard(): success exit");
    return SCARD_S_SUCCESS;
}
