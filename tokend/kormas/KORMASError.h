// The card daemon's exception: a card status word that ended an operation.
#pragma once

#include "tokend/kit/Errors.h"

class KORMASError : public Tokend::SCardError {
public:
    explicit KORMASError(uint32_t sw) : Tokend::SCardError(static_cast<uint16_t>(sw)) {}
    const char* what() const noexcept override { return "KORMAS error"; }
};

// CSSM codes of the daemon's key operations.
enum : uint32_t {
    KORMAS_INVALID_SAMPLE_VALUE = 0x28,
    KORMAS_INVALID_PIN_NUMBER = 0x29,
    CSSMERR_CSP_MEMORY_ERROR = 0x80010802,
    CSSMERR_CSP_FUNCTION_FAILED = 0x8001080a,
    CSSMERR_CSP_INVALID_DATA = 0x80010846,
    CSSMERR_CSP_INVALID_CONTEXT = 0x80010930,
    CSSMERR_CSP_INVALID_ALGORITHM = 0x80010931,
    CSSMERR_CSP_INVALID_ATTR_PADDING = 0x8001093c,
    CSSMERR_CSP_INVALID_DATA_LENGTH = 0x8001094d,
    CSSMERR_CSP_INVALID_DIGEST_ALGORITHM = 0x80010955,
};
