/*
 * Drives a smart card reader over HID and presents it in PC/SC terms. exchange() sends a message
 * and accepts only an answer with status zero and data; the power, negotiation and transmit
 * methods build on such messages. getCurrentStatus() caches the reader's state in m_dwState, and
 * getStatus() uses it to create, reset or delete m_pCard, the card object this class owns. A
 * pointer to that card may therefore go stale after getStatus() or startup().
 */
#include "hidreader/bridge/reader.h"

#include "hidreader/bridge/trace.h"
#include "hidreader/hid_protocol.h"

#include <cstring>
#include <memory>

namespace {

constexpr unsigned kRgbAtrSize = sizeof(SCARD_READERSTATE::rgbAtr);
constexpr uint64_t kStatusCacheMs = 1000;
constexpr LONG kCommError = LONG(0x80100013);  // SCARD_F_COMM_ERROR

}  // namespace

const unsigned char HKeyReader::Commands[9][5] = {
    {0x01, 0x02, 0x00, 0x01, 0x00}, {0x01, 0x07, 0x00, 0x01, 0x00}, {0x01, 0x0A, 0x00, 0x00, 0x00},
    {0x01, 0x0B, 0x00, 0x00, 0x00}, {0x01, 0x80, 0x00, 0x01, 0x00}, {0x01, 0x81, 0x00, 0x00, 0x00},
    {0x01, 0x01, 0x00, 0x00, 0x00}, {0x01, 0xA0, 0x00, 0x00, 0x00}, {0x01, 0xA1, 0x00, 0x00, 0x00},
};

// Keeps the raw buffer together with the answer read from it, and frees it when the reply goes out
// of scope.
struct HKeyReader::Reply {
    std::unique_ptr<unsigned char[]> buffer;
    unsigned int size = 0;
    size_t received = 0;
    hidproto::Answer answer;
};

HKeyReader::HKeyReader(CSCardContext* context, const hid_device_info* info, int index,
                       const char* prefix, const char* displayName)
    : CSCardReader(context, info, index, prefix, displayName) {
    hid_EncTrace(2, "HKeyReader(): '%s'", m_strPath.c_str());
}

HKeyReader::~HKeyReader() {
    hid_EncTrace(2, "~HKeyReader->Shutting down");
    shutdown();
    hid_EncTrace(2, "~HKeyReader->Shut down");
}

bool HKeyReader::exchange(const unsigned char* message, int length, Reply& reply) {
    unsigned char* raw = nullptr;
    const bool sent = sendRawCommand(message, length, &raw, &reply.size, true);
    // Ownership is taken before the result is tested, so the buffer is freed on failure as well.
    reply.buffer.reset(raw);
    if (!sent || !raw)
        return false;
    // Parsing must not run past the buffer: with a size of 10 and 12 bytes received, only 10
    // count.
    reply.received = std::min<size_t>(lastReceived(), reply.size);
    reply.answer = hidproto::readAnswer(raw, reply.received);
    if (reply.answer.status != 0 || !reply.answer.data) {
        hid_EncTrace(5, "Answer announces %d bytes, %d arrived", int(reply.answer.length),
                     int(reply.received));
        return false;
    }
    return true;
}

// An ATR too long for rgbAtr counts as length 0 rather than being cut: with a 33-byte field, 34
// gives 0. A present card with length 0 is reported as mute.
unsigned HKeyReader::atrLength(const Reply& reply) {
    return reply.answer.length <= kRgbAtrSize ? unsigned(reply.answer.length) : 0;
}

bool HKeyReader::startup() {
    Reply reply;
    // Only a reader not yet started gets row 5, the one unpowerCard() uses; a restart skips it.
    if (!m_bStarted && !row(5, reply))
        return false;
    // The order matters: the reply is reused, and the ATR below comes from row 4, the last one. A
    // failure leaves the old card object in place.
    if (!row(0, reply) || !row(1, reply) || !row(4, reply))
        return false;
    delete m_pCard;
    m_pCard = new CSCardCard(this, reply.answer.data, atrLength(reply));
    m_bStarted = true;
    return true;
}

bool HKeyReader::shutdown() {
    m_bStarted = false;
    return true;
}

bool HKeyReader::getCurrentStatus(unsigned int& state, bool force) {
    // A zero time disables the cache, so a forced call, or one made while the card is marked
    // unpowered, asks the reader.
    if (force || (m_pCard && !m_pCard->m_bPowered))
        m_lastStatusTime = 0;
    const uint64_t now = get_elapsed_time();
    // With a last check at 5000, a call at 6000 still gets the cached state and one at 6001 asks
    // again.
    if (m_lastStatusTime != 0 && now <= m_lastStatusTime + kStatusCacheMs) {
        state = m_dwState;
        return true;
    }
    hid_EncTrace(1, "HKeyReader::getCurrentStatus(): rechecking: %d...", int(m_lastStatusTime));
    m_lastStatusTime = now;
    Reply reply;
    hidproto::StatusRecord record;
    if (!row(6, reply) || !hidproto::parseStatus(reply.buffer.get(), reply.received, record))
        return false;
    const bool present = record.present();
    m_dwState = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    if (m_pCard && present && m_pCard->getAtrLen() == 0)
        m_dwState |= SCARD_STATE_MUTE;
    // INUSE needs a present, powered card with an ATR. All else is UNPOWERED, the empty slot
    // included.
    if (present && m_pCard && m_pCard->getAtrLen() != 0 && record.powered())
        m_dwState |= SCARD_STATE_INUSE;
    else
        m_dwState |= SCARD_STATE_UNPOWERED;
    state = m_dwState;
    return true;
}

// Answers whether the state differs from the caller's dwCurrentState; false also covers a failed
// status query. This is not a pure read: it can power, reset or delete the card.
bool HKeyReader::getStatus(SCARD_READERSTATE* rs) {
    SCARD_READERSTATE local{};
    if (!rs)
        rs = &local;
    unsigned int state = 0;
    if (!getCurrentStatus(state, false))
        return false;
    bool present = (state & SCARD_STATE_PRESENT) != 0;
    bool inUse = (state & SCARD_STATE_INUSE) != 0;
    bool recheck = false;
    // The card was removed. Counting the event lets the caller see it in the upper half of
    // dwEventState.
    if (m_pCard && !present) {
        delete m_pCard;
        m_pCard = nullptr;
        ++m_eventCounter;
    }
    if (!m_pCard && present) {
        startup();
        ++m_eventCounter;
        recheck = true;
    } else if (m_pCard && present && !inUse) {
        // Taken for a mute card too, as it never has INUSE, so each such call tries to power it
        // again.
        resetCard();
        recheck = true;
    }
    // Forced, because the cached state predates the power-up. If the query fails, the earlier
    // values stand.
    if (recheck && getCurrentStatus(state, true)) {
        present = (state & SCARD_STATE_PRESENT) != 0;
        inUse = (state & SCARD_STATE_INUSE) != 0;
    }
    if (m_pCard) {
        m_pCard->m_bPowered = inUse;
        m_pCard->m_bPresent = present;
        rs->cbAtr = std::min(m_pCard->getAtrLen(), kRgbAtrSize);
        std::memcpy(rs->rgbAtr, m_pCard->getAtr(), rs->cbAtr);
    }
    // The caller may pass back the last dwEventState, whose CHANGED bit would otherwise spoil the
    // comparison below.
    rs->dwCurrentState &= ~DWORD(SCARD_STATE_CHANGED);
    DWORD event = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    if (present && rs->cbAtr == 0)
        event |= SCARD_STATE_MUTE;
    if (present && rs->cbAtr != 0 && inUse)
        event |= SCARD_STATE_INUSE;
    else
        event |= SCARD_STATE_UNPOWERED;
    // Only the low 16 bits hold state flags; the event counter sits above them and is left out of
    // the comparison.
    if ((rs->dwCurrentState & 0xFFFF) != event)
        event |= SCARD_STATE_CHANGED;
    // With a counter of 3, a powered card that has just appeared yields 0x00030122.
    event |= DWORD(m_eventCounter) << 16;
    rs->dwEventState = event;
    return (event & SCARD_STATE_CHANGED) != 0;
}

bool HKeyReader::powerCard() {
    Reply reply;
    if (!row(4, reply))
        return false;
    // An existing card object is updated in place, so pointers to it stay valid across a reset.
    if (m_pCard)
        m_pCard->updateAtr(reply.answer.data, atrLength(reply));
    else
        m_pCard = new CSCardCard(this, reply.answer.data, atrLength(reply));
    m_pCard->m_bPresent = true;
    m_pCard->m_bPowered = true;
    // Power-up puts the card back to its default parameters, so negotiateCard() has to run again.
    m_pCard->m_bNegotiated = false;
    return true;
}

bool HKeyReader::unpowerCard() {
    Reply reply;
    if (!row(5, reply))
        return false;
    if (m_pCard) {
        m_pCard->m_bPowered = false;
        m_pCard->m_bNegotiated = false;
    }
    // Makes the next status call ask the reader instead of using the cache.
    m_lastStatusTime = 0;
    return true;
}

bool HKeyReader::resetCard() {
    // The result is ignored: power-up is tried even if this fails, and it alone decides the
    // outcome.
    unpowerCard();
    return powerCard();
}

bool HKeyReader::negotiateCard() {
    if (!m_pCard)
        return false;
    // Anything but exactly T1, an unset protocol included, negotiates as T=0.
    const int t = m_pCard->m_dwProtocol == SCARD_PROTOCOL_T1 ? 1 : 0;
    // The power cycle must come before the test below, because powerCard() clears m_bNegotiated.
    if (!m_pCard->m_bPowered) {
        unpowerCard();
        powerCard();
    }
    if (!m_pCard || m_pCard->m_bNegotiated)
        return true;
    const hidproto::Bytes pps = hidproto::ppsRequest(t, m_pCard->getAtrTA1());
    // The same PPS bytes go out under two commands, kCardPps first. If either fails, m_bNegotiated
    // stays false and a later call starts over.
    for (unsigned char ins : {hidproto::kCardPps, hidproto::kReaderPps}) {
        const hidproto::Bytes message = hidproto::command(ins, pps);
        unsigned char* raw = nullptr;
        unsigned int size = 0;
        const bool sent = sendRawCommand(message.data(), int(message.size()), &raw, &size, true);
        delete[] raw;
        if (!sent)  // an error status fails the transport too
            return false;
    }
    m_pCard->m_bNegotiated = true;
    return true;
}

LONG HKeyReader::transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                              unsigned char* out, unsigned short* outLen, unsigned short) {
    if (!in || !outLen)
        return SCARD_E_INVALID_PARAMETER;
    const unsigned char ins = protocol == SCARD_PROTOCOL_T0 ? hidproto::kApduT0 : hidproto::kApduT1;
    const hidproto::Bytes message = hidproto::command(ins, in, inLen);
    Reply reply;
    if (!exchange(message.data(), int(message.size()), reply))
        return SCARD_E_UNEXPECTED;
    const size_t length = reply.answer.length;
    // A null out buffer also ends here. The card has already processed the command; only the
    // needed length is returned, so 2 in outLen becomes 10 for a 10-byte answer.
    if (*outLen < length || !out) {
        *outLen = static_cast<unsigned short>(length);
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, reply.answer.data, length);
    *outLen = static_cast<unsigned short>(length);
    return SCARD_S_SUCCESS;
}

LONG HKeyReader::scardControl(unsigned long code, const unsigned char*, unsigned short,
                              unsigned char*, unsigned short*) {
    const unsigned char* message = nullptr;
    bool read = true;
    static const unsigned char kToPcsc[5] = {0x01, 0xB0, 0x00, 0x00, 0x00};
    static const unsigned char kFe[5] = {0x01, 0xFE, 0x00, 0x00, 0x00};
    static const unsigned char kFf[5] = {0x01, 0xFF, 0x00, 0x00, 0x00};
    // The code ConvertAll's conversion sends. It is the only one sent with read set to false, so
    // its success does not depend on an answer.
    if (code == 0x312000) {
        message = kToPcsc;
        read = false;
    } else if (code == 0x312004) {
        message = kFe;
    } else if (code == 0x312008) {
        message = kFf;
    } else {
        return SCARD_E_INVALID_PARAMETER;
    }
    return sendRawCommand(message, 5, nullptr, nullptr, read) ? SCARD_S_SUCCESS : kCommError;
}

bool HKeyReader::verifyTagPresent() {
    SCARD_READERSTATE rs{};
    // A failed query leaves dwEventState zero, which counts as no card.
    getStatus(&rs);
    return (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
}
