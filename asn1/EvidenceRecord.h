// RFC 4998 EvidenceRecord, the [1] alternative of time-stamped data's evidence. Only its version
// and digest algorithms are held; it is not read or written: its size is 0, its encoders write
// nothing and its decoders fail, so time-stamped data carrying one fails to decode.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifierList;
class Buffer;

class EvidenceRecord {
public:
    EvidenceRecord();
    EvidenceRecord(const EvidenceRecord&) = delete;
    EvidenceRecord& operator=(const EvidenceRecord&) = delete;
    ~EvidenceRecord();

    EvidenceRecord* clone() const;
    void setVersion(int32_t value) { version = value; }
    int32_t getVersion() const { return version; }
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setDigestAlgorithms(const AlgorithmIdentifierList* list);
    AlgorithmIdentifierList* getDigestAlgorithms() const;

    uint32_t encodedLength(Buffer*) const { return 0; }
    void encode(Buffer*) const {}
    void encodeTagged(unsigned char, Buffer*) const {}
    int decode(Buffer*) { return 0; }
    int decodeTagged(unsigned char, Buffer*) { return 0; }

private:
    int32_t version = 1;
    std::unique_ptr<AlgorithmIdentifierList> digestAlgorithms;
};
