/*
 * Decodes the chain link by link and remembers in partial whether any link gave 2, since the
 * list's own result does not tell; links giving 1, 2, 1 make the whole 2, while a failed list
 * stays 0.
 */
#include "TimeStampTokenEvidence.h"

TimeStampTokenEvidence::TimeStampTokenEvidence() = default;

TimeStampTokenEvidence::TimeStampTokenEvidence(const TimeStampAndCRL* element) : CmsList(element) {}

TimeStampTokenEvidence::~TimeStampTokenEvidence() = default;

int TimeStampTokenEvidence::decodeLinks(unsigned char tag, Buffer* b, bool inPlace) {
    bool partial = false;
    int result = decodeEitherFormWith(b, tag, [b, inPlace, &partial](TimeStampAndCRL* link) {
        int read = inPlace ? link->decodeInPlace(b) : link->decode(b);
        partial = partial || read == 2;
        return read;
    });
    return result && partial ? 2 : result;
}
