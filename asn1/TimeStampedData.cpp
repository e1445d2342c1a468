#include "TimeStampedData.h"

TimeStampedData::TimeStampedData() = default;

TimeStampedData::~TimeStampedData() = default;

TimeStampedData* TimeStampedData::clone() const {
    return new TimeStampedData();
}

uint32_t TimeStampedData::encodedLength(Buffer*) const {
    return 0;
}

void TimeStampedData::encode(Buffer*) const {}

int TimeStampedData::decode(Buffer*) {
    return 0;
}

int TimeStampedData::decodeInPlace(Buffer*) {
    return 0;
}
