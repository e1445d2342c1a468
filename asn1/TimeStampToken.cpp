/*
 * Sets signed data as the starting content type and leaves everything else to ContentInfo.
 */
#include "TimeStampToken.h"

#include "contentTypes.h"

TimeStampToken::TimeStampToken() : ContentInfo(contentTypeSignedData) {}

TimeStampToken::~TimeStampToken() = default;
