// The GeneralizedTime members of the OCSP types: setters keep only a GeneralizedTime, decoders
// read a time that must end within its structure (and, where required, be a GeneralizedTime).
#pragma once

#include "Buffer.h"
#include "Time.h"

#include <cstdint>
#include <memory>

// A copy of a GeneralizedTime; any other time, like null, clears the member.
inline void keepGeneralizedTime(std::unique_ptr<Time>* member, const Time* time) {
    member->reset(time && time->getTag() == Time::tagGeneralizedTime ? time->clone() : nullptr);
}

// A time of either kind into a new member; 1 when it was read and ends within end.
inline int readTimeWithin(Buffer* b, uint32_t end, std::unique_ptr<Time>* member) {
    member->reset(new Time());
    return (*member)->decode(b) && b->getPosition() <= end ? 1 : 0;
}

// As readTimeWithin, for a GeneralizedTime only.
inline int readGeneralizedTimeWithin(Buffer* b, uint32_t end, std::unique_ptr<Time>* member) {
    return readTimeWithin(b, end, member) && (*member)->getTag() == Time::tagGeneralizedTime ? 1
                                                                                             : 0;
}
