// KORMAS: the token daemon of the national services card (CNS). It speaks ISO 7816-4 to the card
// itself, with secure messaging under the DS key for the digital-signature application, and
// exposes the CNS certificate and key (PIN 1), the personal-data file and up to three DS
// certificates and keys (PIN 2).
//
// Settings: *.conf files of $NEXA_TOKEND_RESOURCES/KORMAS (else the data folder), in name order,
// "key = value" lines: cachedspin, disableds, notify (each "yes" or not), prefix, dskey (48 hex
// digits), notifysocket (a path), debug ("yes").
#pragma once

#include "softtoken/SecretBytes.h"
#include "tokend/kit/Daemon.h"
#include "tokend/kit/Token.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

class KORMASSchema;

class KORMASToken : public nexa::tokend::PinToken {
public:
    KORMASToken();
    ~KORMASToken() override;

    const char* daemonName() const override { return "KORMAS"; }
    uint32_t probe(uint32_t flags, std::string& tokenUid) override;
    std::string establish() override;
    Tokend::AclEntries getAcl(const char* tag) override;
    void changePIN(int pinNum, const unsigned char* oldPin, size_t oldLength,
                   const unsigned char* newPin, size_t newLength) override;
    void verifyPIN(int pinNum, const unsigned char* pin, size_t length) override;
    void unverifyPIN(int pinNum) override;
    bool isLocked() override;
    void resetPinStatus() override;
    bool isNotifyEnabled() const { return m_bNotify; }

    // The card channel.
    uint32_t exchangeAPDU(const unsigned char* apdu, size_t length, unsigned char* answer,
                          size_t& answerLength);
    uint32_t SMxC_exchangeAPDU(const unsigned char* apdu, size_t length, unsigned char* answer,
                               size_t& answerLength);
    uint32_t GetRnd(unsigned char* out, size_t& count);
    uint32_t SetRnd(const unsigned char* bytes, size_t count);
    void select(const unsigned char* path, size_t pathLength, const unsigned char* fileId);
    void readBinary(unsigned char* buffer, size_t& length);

    void _verifyPIN(int pinNum, const unsigned char* pin, size_t length) override;

    // The signing notification: the reader's name to the listener of the notification socket.
    void notifySignature();

private:
    void ReadConf();
    void readConfFile(const std::string& path);
    void setting(const std::string& key, const std::string& value);
    uint32_t probeCard();
    void probeDsApplication();
    void populate();
    void sendPinCommand(unsigned char* apdu, size_t length, bool secure);

    bool m_bDisableDsApp = false;
    bool m_bNotify = false;
    bool CNSPresent = false;
    std::array<unsigned char, 24> dsKey{};
    const unsigned char* kDF_ds_root = nullptr;
    size_t kDF_ds_root_len = 0;
    std::optional<std::array<unsigned char, 32>> dsMainFile;
    bool mHeld = false;  // a verified PIN holds the card in a transaction
    std::string prefix = "CNS";
    std::string notifySocket;
};

// A PC/SC transaction on the token's card for one operation; a card reset by another client is
// recovered once (PIN statuses cleared, reconnect, begin again).
class myPCSCTransaction {
public:
    explicit myPCSCTransaction(KORMASToken& token);
    virtual ~myPCSCTransaction();
    myPCSCTransaction(const myPCSCTransaction&) = delete;
    myPCSCTransaction& operator=(const myPCSCTransaction&) = delete;

private:
    KORMASToken& token;
};
