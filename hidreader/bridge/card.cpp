/*
 * Keeps what the bridge knows of one card: its ATR, the protocols decoded from it, an id, whether
 * it is still valid and whether it holds its reader's transaction. Each ATR, given or built from
 * contactless target data, goes through calcFromAtr, so the protocols follow the stored bytes. The
 * reader is borrowed and must outlive the card, as the destructor may still end a transaction on
 * it.
 */
#include "hidreader/bridge/card.h"

#include "hidreader/bridge/reader.h"

#include <algorithm>
#include <cstring>

uint32_t CSCardCard::next_id = 1;

CSCardCard::CSCardCard(CSCardReader* reader, const unsigned char* atr, unsigned length)
    : m_pReader(reader) {
    m_atrLen = atr ? std::min(length, kMaxAtr) : 0;
    if (m_atrLen > 0)
        std::memcpy(m_atr, atr, m_atrLen);
    m_bNoAtr = m_atrLen == 0;
    m_id = next_id++;
    calcFromAtr();
}

CSCardCard::~CSCardCard() {
    CSCardCard::releaseReader();
}

void CSCardCard::calcFromAtr() {
    m_dwProtocols = 0;
    if (m_atrLen < 2)
        return;
    unsigned char td = m_atr[1];
    if ((td & 0x80) == 0) {
        m_dwProtocols = SCARD_PROTOCOL_T0;
        return;
    }
    // For 3B 80 80 01 01 no interface bytes are skipped: the TD at index 2 adds T=0, the one at
    // index 3 adds T=1 and ends the chain. An ATR cut short keeps the protocols found so far.
    size_t p = 2;
    // td announces the interface bytes of one group; the TD among them announces the next.
    while (td & 0x80) {
        p += ((td >> 4) & 1) + ((td >> 5) & 1) + ((td >> 6) & 1);
        if (p >= m_atrLen)
            return;
        td = m_atr[p++];
        const unsigned protocol = td & 0x0F;
        if (protocol == 0)
            m_dwProtocols |= SCARD_PROTOCOL_T0;
        else if (protocol == 1)
            m_dwProtocols |= SCARD_PROTOCOL_T1;
    }
}

CSCardCard* CSCardCard::dupCard() {
    // The copy does not inherit a held transaction, and the caller owns it.
    auto* copy = new CSCardCard(m_pReader, m_atr, m_atrLen);
    copy->m_dwProtocol = m_dwProtocol;
    copy->m_bPowered = m_bPowered;
    copy->m_bPresent = m_bPresent;
    copy->m_pContext = m_pContext;
    copy->m_id = next_id++;
    return copy;
}

bool CSCardCard::updateAtr(const unsigned char* atr, unsigned length) {
    m_atrLen = atr ? std::min(length, kMaxAtr) : 0;
    if (m_atrLen > 0)
        std::memcpy(m_atr, atr, m_atrLen);
    calcFromAtr();
    return true;
}

unsigned char CSCardCard::getAtrTA1() const {
    if (m_atrLen >= 3 && (m_atr[1] & 0x10) != 0)
        return m_atr[2];
    return 0;
}

bool CSCardCard::acquireReader(bool* already) {
    // The hold is a flag, not a count, so one releaseReader ends it however often it was acquired.
    if (m_bReaderAcquired) {
        if (already)
            *already = true;
        return true;
    }
    if (m_pReader)
        m_pReader->beginTransaction();
    m_bReaderAcquired = true;
    if (already)
        *already = false;
    return true;
}

bool CSCardCard::releaseReader() {
    if (m_bReaderAcquired) {
        m_bReaderAcquired = false;
        if (m_pReader)
            m_pReader->endTransaction();
    }
    return true;
}

bool CSCardCard::isValid(bool* reset, bool force) {
    if (m_bNoAtr)
        return true;
    bool wasReset = !m_bValid;
    // Once invalid, a card stays so until force asks the reader again. A present, unpowered card
    // not in use gives reset true; an absent one gives false.
    if ((m_bValid || force) && m_pReader) {
        unsigned int state = 0;
        m_pReader->getCurrentStatus(state, force);
        const bool present = (state & SCARD_STATE_PRESENT) != 0;
        m_bValid =
            present && ((state & SCARD_STATE_UNPOWERED) == 0 || (state & SCARD_STATE_INUSE) != 0);
        wasReset = present && !m_bValid;
    }
    if (reset)
        *reset = wasReset;
    return m_bValid;
}

bool CSCardNfcCard::updateFromTarget(const unsigned char* data, unsigned length) {
    const unsigned n = data ? std::min(length, kMaxHistorical) : 0;
    unsigned char atr[kMaxHistorical + 5] = {0x3B, static_cast<unsigned char>(0x80 | n), 0x80,
                                             0x01};
    if (n > 0)
        std::memcpy(atr + 4, data, n);
    // TCK is the XOR of everything after 3B: without target data 80^80^01 gives 01, and the ATR is
    // 3B 80 80 01 01.
    unsigned char tck = 0;
    for (unsigned i = 1; i <= 3 + n; ++i)
        tck ^= atr[i];
    atr[4 + n] = tck;
    return updateAtr(atr, n + 5);
}

bool CSCardNfcCard::updateAts(const unsigned char* data, unsigned length) {
    return updateFromTarget(data, length);
}

bool CSCardNfcCard::updateAtqb(const unsigned char* data, unsigned length) {
    return updateFromTarget(data, length);
}

CScardMemory::~CScardMemory() {
    // The block must come from new[].
    delete[] m_pBlock;
    m_pBlock = nullptr;
    m_size = 0;
}
