// RFC 3161 PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
// failInfo PKIFailureInfo OPTIONAL }. failInfo is held as the BIT STRING's octets, the last one
// masked by the unused bits read; it is written with the trailing zero bits of its last octet as
// the unused-bit count (an empty one as 03 01 00). Definite lengths only; the SEQUENCE must be
// used up.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class PKIFreeText;

class PKIStatusInfo {
public:
    PKIStatusInfo();
    PKIStatusInfo(const PKIStatusInfo&) = delete;
    PKIStatusInfo& operator=(const PKIStatusInfo&) = delete;
    ~PKIStatusInfo();

    PKIStatusInfo* clone() const;
    int32_t getStatus() const { return status; }
    void setStatus(int32_t value) { status = value; }
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setStatusString(const PKIFreeText* text);
    PKIFreeText* getStatusString() const;
    const PKIFreeText* peekStatusString() const { return statusString.get(); }
    // A copy kept; null clears.
    void setFailInfo(const unsigned char* bytes, uint32_t n) { failInfo.set(bytes, n); }
    // Always a new array (delete[]) of getFailInfoLength() bytes, empty when absent.
    unsigned char* getFailInfo() const;
    uint32_t getFailInfoLength() const { return failInfo.size(); }
    bool hasFailInfo() const { return failInfo.present(); }
    // The length field of the SEQUENCE header at the read position, which is left where it was;
    // 0 when there is no SEQUENCE header.
    static uint32_t peekSequenceLength(Buffer* b);

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    int32_t status = 0;
    std::unique_ptr<PKIFreeText> statusString;
    OwnedBytes failInfo;
};
