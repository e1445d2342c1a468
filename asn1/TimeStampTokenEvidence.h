// RFC 5544 TimeStampTokenEvidence ::= SEQUENCE SIZE (1..MAX) OF TimeStampAndCRL, the chain of
// time-stamps of time-stamped data. Either length form is read; a link whose token's certificates
// failed makes the decode give 2 once the whole list was read.
#pragma once

#include "CmsList.h"
#include "TimeStampAndCRL.h"

class TimeStampTokenEvidence : public CmsList<TimeStampTokenEvidence, TimeStampAndCRL, 0x30> {
public:
    TimeStampTokenEvidence();
    explicit TimeStampTokenEvidence(const TimeStampAndCRL* element);
    ~TimeStampTokenEvidence();

    // 1, 0 or 2, under the list's own tag or an implicit one, which must be the given one.
    int decode(Buffer* b) { return decodeTagged(0x30, b); }
    int decodeTagged(unsigned char tag, Buffer* b) { return decodeLinks(tag, b, false); }
    int decodeInPlace(Buffer* b) { return decodeTaggedInPlace(0x30, b); }
    int decodeTaggedInPlace(unsigned char tag, Buffer* b) { return decodeLinks(tag, b, true); }

private:
    int decodeLinks(unsigned char tag, Buffer* b, bool inPlace);
};
