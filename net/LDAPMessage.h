// The LDAPv3 envelope: SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }, and the controls
// it may carry.
#pragma once

#include "LDAPOperation.h"

#include <memory>

class Control {
public:
    std::string getControlType() const { return controlType; }
    void setControlType(const char* text) { controlType = text ? text : ""; }
    unsigned char getCriticality() const { return criticality; }
    void setCriticality(unsigned char value) { criticality = value; }
    std::optional<LdapBytes> getControlValue() const { return controlValue; }
    void setControlValue(const unsigned char* bytes, uint32_t length);

    // The criticality is written only when true, the value only when present.
    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    uint32_t contentLength() const;
    std::string controlType;
    unsigned char criticality = 0;
    std::optional<LdapBytes> controlValue;
};

class LDAPMessage {
public:
    // The outer header of a message takes at most this many bytes.
    static constexpr uint32_t maxHeader = 6;

    LDAPMessage() = default;
    LDAPMessage(const LDAPMessage& other);
    LDAPMessage& operator=(const LDAPMessage&) = delete;

    void setMessageID(int32_t value) { messageID = value; }
    int32_t getMessageID() const { return messageID; }
    // Stores a copy; null clears.
    void setProtocolOp(const LDAPOperation* operation);
    // A copy, null when there is none; peekProtocolOp reads the operation in place.
    std::unique_ptr<LDAPOperation> getProtocolOp() const;
    const LDAPOperation* peekProtocolOp() const { return protocolOp.get(); }
    void setControls(const std::vector<Control>* list);
    std::optional<std::vector<Control>> getControls() const { return controls; }
    unsigned char hasControls() const { return controls ? 255 : 0; }

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    // One message at the read position, which is left after it; 1 or 0.
    int decode(Buffer& in);

    // Given a buffer holding the first 10 bytes of a message: the bytes still to come (0 when the
    // message is not longer than 10 bytes or its header cannot be read). The position is kept.
    static uint32_t remainingLength(const Buffer& in);
    // The content length of the SEQUENCE header at the read position (0 when none); position kept.
    static uint32_t contentLength(const Buffer& in);
    // The size of the whole message from the header bytes at the read position: nullopt while
    // more header bytes are needed, 0 for a header that is not a definite SEQUENCE header.
    static std::optional<uint64_t> totalLength(const unsigned char* bytes, uint32_t available);

private:
    uint32_t contentSize() const;
    uint32_t controlsLength() const;

    int32_t messageID = 0;
    std::unique_ptr<LDAPOperation> protocolOp;
    std::optional<std::vector<Control>> controls;
};
