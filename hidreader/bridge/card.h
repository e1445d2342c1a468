// The bridge's card objects: CSCardCard (the card in a reader, or one handle's copy of it: ATR,
// offered protocols, power and presence as the reader last saw them, the transaction lock),
// CSCardNfcCard (a contactless target with the ATR that PC/SC gives such cards) and
// CScardMemory (a block handed to a PC/SC caller).
#pragma once

#include <cstddef>
#include <cstdint>

class CSCardContext;
class CSCardReader;

class CSCardCard {
public:
    static constexpr unsigned kMaxAtr = 36;
    // Each card takes the next value of this counter as its id (the first is 1).
    static uint32_t next_id;

    CSCardCard(CSCardReader* reader, const unsigned char* atr, unsigned length);
    virtual ~CSCardCard();
    CSCardCard(const CSCardCard&) = delete;
    CSCardCard& operator=(const CSCardCard&) = delete;

    // The protocols the ATR offers (bit 0 T=0, bit 1 T=1), never reading past the ATR.
    virtual void calcFromAtr();
    // A plain card with this one's ATR, protocol, power, presence and context; it uses up two ids
    // and keeps the second.
    virtual CSCardCard* dupCard();
    virtual bool updateAtr(const unsigned char* atr, unsigned length);
    virtual const unsigned char* getAtr() const { return m_atr; }
    // TA1 when T0 announces it and the ATR holds it, else 0.
    virtual unsigned char getAtrTA1() const;
    virtual unsigned getAtrLen() const { return m_atrLen; }
    virtual CSCardReader* getReader() const { return m_pReader; }
    virtual unsigned long getSupportedProtocols() const { return m_dwProtocols; }
    // Takes the reader's transaction lock unless this card holds it; already tells which.
    virtual bool acquireReader(bool* already);
    virtual bool releaseReader();
    virtual bool isReaderAcquired() const { return m_bReaderAcquired; }
    virtual uint32_t getId() const { return m_id; }
    // Whether the card is still present and powered (or in use); reset tells a card that is
    // present but was reset or unpowered. A card without ATR is always valid.
    virtual bool isValid(bool* reset, bool force);
    virtual void invalidate() { m_bValid = false; }

protected:
    uint32_t m_atrLen = 0;
    unsigned char m_atr[kMaxAtr] = {};
    CSCardReader* m_pReader;
    unsigned long m_dwProtocols = 0;
    bool m_bReaderAcquired = false;
    bool m_bValid = true;
    uint32_t m_id = 0;
    bool m_bNoAtr = false;

public:
    bool m_bPowered = false;
    bool m_bPresent = false;
    bool m_bNegotiated = false;
    unsigned long m_dwProtocol = 0;
    CSCardContext* m_pContext = nullptr;
};

// A contactless target: 3B, 80|n, 80, 01, n historical bytes (the target data, at most 15), TCK.
class CSCardNfcCard : public CSCardCard {
public:
    static constexpr unsigned kMaxHistorical = 15;
    using CSCardCard::CSCardCard;
    // Type A targets (ISO/IEC 14443-4 and MIFARE) and type B targets: the ATR from the target
    // data as the controller listed it.
    virtual bool updateAts(const unsigned char* data, unsigned length);
    virtual bool updateAtqb(const unsigned char* data, unsigned length);

private:
    bool updateFromTarget(const unsigned char* data, unsigned length);
};

// A block handed to a PC/SC caller, released with the record.
class CScardMemory {
public:
    CScardMemory(unsigned char* block, unsigned long size) : m_size(size), m_pBlock(block) {}
    virtual ~CScardMemory();
    CScardMemory(const CScardMemory&) = delete;
    CScardMemory& operator=(const CScardMemory&) = delete;
    unsigned long m_size;
    unsigned char* m_pBlock;
};
