// The module daemon's exception: the low 16 bits of a status the module returned for a PIN.
#pragma once

#include "tokend/kit/Errors.h"

class NEXAFILError : public Tokend::SCardError {
public:
    explicit NEXAFILError(uint32_t status) : Tokend::SCardError(static_cast<uint16_t>(status)) {}
    const char* what() const noexcept override { return "NEXAFIL error"; }
};

// CSSM codes of the daemon's key operations.
enum : uint32_t {
    NEXAFIL_INVALID_SAMPLE_VALUE = 0x28,
    NEXAFIL_INVALID_PIN_NUMBER = 0x29,
    CSSMERR_CSP_MEMORY_ERROR = 0x80010802,
    CSSMERR_CSP_KEY_USAGE_INCORRECT = 0x80010914,
    CSSMERR_CSP_INVALID_CONTEXT = 0x80010930,
    CSSMERR_CSP_INVALID_ALGORITHM = 0x80010931,
    CSSMERR_CSP_INVALID_ATTR_PADDING = 0x8001093c,
    CSSMERR_CSP_INVALID_DATA_LENGTH = 0x8001094d,
    CSSMERR_CSP_INVALID_DIGEST_ALGORITHM = 0x80010955,
};
