// The exceptions a token daemon throws to its host. Each has a class name and a numeric code; the
// host answers a failed request with both ("ERR <class> <code>"), so the client can tell a CSSM
// error from a card status word or a PC/SC code.
#pragma once

#include <PCSC/pcsclite.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

namespace Security {

class CommonError : public std::exception {
public:
    // The class as the host names it: CSSM, UNIX, MACOS, PCSC or SCARD.
    virtual const char* errorClass() const noexcept = 0;
    virtual int64_t code() const noexcept = 0;
};

class CssmError : public CommonError {
public:
    explicit CssmError(uint32_t code) : error(code) {}
    static void throwMe(uint32_t code) { throw CssmError(code); }
    const char* what() const noexcept override { return "CSSM error"; }
    const char* errorClass() const noexcept override { return "CSSM"; }
    int64_t code() const noexcept override { return error; }
    const uint32_t error;
};

class UnixError : public CommonError {
public:
    explicit UnixError(int err) : error(err) {}
    // The error of errno at the moment of the call.
    [[noreturn]] static void throwMe() { throw UnixError(errno); }
    const char* what() const noexcept override { return "UNIX error"; }
    const char* errorClass() const noexcept override { return "UNIX"; }
    int64_t code() const noexcept override { return error; }
    const int error;
};

class MacOSError : public CommonError {
public:
    explicit MacOSError(int32_t code) : error(code) {}
    const char* what() const noexcept override { return "OS status"; }
    const char* errorClass() const noexcept override { return "MACOS"; }
    int64_t code() const noexcept override { return static_cast<uint32_t>(error); }
    const int32_t error;
};

namespace PCSC {

class Error : public CommonError {
public:
    explicit Error(LONG code) : error(code) {}
    static void check(LONG rv) {
        if (rv != SCARD_S_SUCCESS)
            throw Error(rv);
    }
    const char* what() const noexcept override { return "PC/SC error"; }
    const char* errorClass() const noexcept override { return "PCSC"; }
    // The code as pcsc-lite's 32-bit value (0x80100068), whatever the width of LONG.
    int64_t code() const noexcept override { return static_cast<uint32_t>(error); }
    const LONG error;
};

}  // namespace PCSC
}  // namespace Security

namespace Tokend {

// A card's ISO 7816 status word.
class SCardError : public Security::CommonError {
public:
    explicit SCardError(uint16_t sw) : statusWord(sw) {}
    const char* what() const noexcept override { return "smart card error"; }
    const char* errorClass() const noexcept override { return "SCARD"; }
    int64_t code() const noexcept override { return statusWord; }
    const uint16_t statusWord;
};

}  // namespace Tokend

namespace nexa::tokend {

// CSSM codes the kit itself raises.
enum : uint32_t {
    CSSM_ERRCODE_INTERNAL_ERROR = 0x01,
    CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED = 0x07,
    CSSM_ERRCODE_INVALID_ACL_ENTRY_TAG = 0x2e,
    CSSMERR_CSP_INVALID_DATA = 0x80010846,
};

}  // namespace nexa::tokend
