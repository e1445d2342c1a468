// RFC 4211 PBMParameter ::= SEQUENCE { salt OCTET STRING, owf AlgorithmIdentifier,
// iterationCount INTEGER, mac AlgorithmIdentifier }, the parameters of password-based MAC.
#pragma once

#include "AlgorithmParameter.h"
#include "OwnedBytes.h"

#include <cstddef>
#include <memory>

class AlgorithmIdentifier;

class PBMParameter : public AlgorithmParameter {
public:
    PBMParameter();
    PBMParameter(const PBMParameter& other);
    PBMParameter& operator=(const PBMParameter&) = delete;
    ~PBMParameter() override;

    // A copy of n bytes; null clears (an absent salt is written as NULL).
    void setSalt(const unsigned char* salt, unsigned n);
    // New copy (delete[]), null when absent.
    unsigned char* getSalt() const { return salt.copy(); }
    unsigned getSaltLength() const { return salt.size(); }
    // A new identifier of the dotted text, or a deep copy; null clears.
    void setOwf(const char* oidText);
    void setOwf(const AlgorithmIdentifier* owf);
    void setOwf(std::nullptr_t);
    void setMac(const char* oidText);
    void setMac(const AlgorithmIdentifier* mac);
    void setMac(std::nullptr_t);
    // Deep copies, null when absent.
    AlgorithmIdentifier* getOwf() const;
    AlgorithmIdentifier* getMac() const;
    void setIterationCount(int count) { iterationCount = count; }
    int getIterationCount() const { return iterationCount; }

    // The content length of the SEQUENCE header at the read position (0 when there is none); the
    // position is left where it was.
    unsigned peekSequenceLength(Buffer* b) const;

    AlgorithmParameter* clone() const override;
    // An absent owf or mac is left out of the encoding and its length alike.
    void encode(Buffer* b) const override;
    unsigned char decode(Buffer* b) override;
    uint32_t encodedLength(Buffer* b) const override;

private:
    uint32_t contentLength(Buffer* b) const;

    OwnedBytes salt;
    std::unique_ptr<AlgorithmIdentifier> owf;
    int32_t iterationCount;
    std::unique_ptr<AlgorithmIdentifier> mac;
};
