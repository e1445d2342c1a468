// RFC 5544 Evidence ::= CHOICE { tstEvidence [0] TimeStampTokenEvidence, ersEvidence [1]
// EvidenceRecord, otherEvidence [2] OtherEvidence }, all IMPLICIT. One alternative at a time:
// each setter drops the others. An evidence record is not read (EvidenceRecord), so [1] fails,
// and so does any other tag.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class EvidenceRecord;
class OtherEvidence;
class TimeStampTokenEvidence;

class Evidence {
public:
    Evidence();
    Evidence(const Evidence&) = delete;
    Evidence& operator=(const Evidence&) = delete;
    ~Evidence();

    Evidence* clone() const;
    // Copies in (null clears all) and out (delete by the caller; null when absent).
    void setTstEvidence(const TimeStampTokenEvidence* value);
    TimeStampTokenEvidence* getTstEvidence() const;
    const TimeStampTokenEvidence* peekTstEvidence() const { return tstEvidence.get(); }
    void setErsEvidence(const EvidenceRecord* value);
    EvidenceRecord* getErsEvidence() const;
    const EvidenceRecord* peekErsEvidence() const { return ersEvidence.get(); }
    void setOtherEvidence(const OtherEvidence* value);
    OtherEvidence* getOtherEvidence() const;
    const OtherEvidence* peekOtherEvidence() const { return otherEvidence.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // 1, 0, or 2 when a token of the chain was read without its certificates (see
    // TimeStampAndCRL); in place as Content's decodeInPlace.
    int decode(Buffer* b);
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);
    void clear();

    std::unique_ptr<TimeStampTokenEvidence> tstEvidence;
    std::unique_ptr<EvidenceRecord> ersEvidence;
    std::unique_ptr<OtherEvidence> otherEvidence;
};
