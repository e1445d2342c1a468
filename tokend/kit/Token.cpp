/*
 * Supplies what a token, record or key answers when a daemon overrides nothing: a not-implemented
 * error or an empty result for the optional operations. establish builds the schema, whose
 * relations hold the records that findRecord walks; without a schema it finds nothing.
 * ISO7816Token adds the card connection, made by probe and dropped by didEnd, and the debug
 * functions share one mode variable.
 */
#include "tokend/kit/Token.h"

#include <syslog.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Tokend {

using nexa::tokend::CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED;
using nexa::tokend::CSSM_ERRCODE_INVALID_ACL_ENTRY_TAG;
using Security::CssmError;

// Two PIN numbers meet here: pinNumber selects the pre-authorisation and the tag, subjectPin goes
// into the subject. With 2 and 1 the authorisation is 0x01010002, the tag PIN2 and e.pinNumber 1.
AclEntry pinEntry(uint32_t subjectType, uint32_t pinNumber, uint32_t subjectPin) {
    AclEntry e;
    e.subjectType = subjectType;
    e.pinNumber = subjectPin;
    e.authorizations = {CSSM_ACL_AUTHORIZATION_PREAUTH_BASE + pinNumber};
    e.tag = "PIN" + std::to_string(pinNumber);
    return e;
}

Bytes Record::getDataAttribute(TokenContext*) {
    return {};
}

AclEntries Record::getAcl(const char*) {
    return {};
}

std::optional<uint32_t> Record::attribute(const std::string& name) const {
    auto it = attributes.find(name);
    if (it == attributes.end())
        return std::nullopt;
    return it->second;
}

uint32_t KeyHandle::getKeySize() {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

void KeyHandle::generateSignature(const Context&, uint32_t, const Bytes&, SecretBytes&) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

void KeyHandle::decrypt(const Context&, const Bytes&, SecretBytes&) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

std::optional<uint32_t> Relation::attribute(const Record& record, const std::string& name) const {
    // Tests presence, not value, so a record's own 0 still hides the coder.
    if (auto own = record.attribute(name))
        return own;
    auto it = coders.find(name);
    if (it == coders.end())
        return std::nullopt;
    return it->second;
}

Relation& Schema::createRelation(uint32_t id) {
    if (Relation* r = findRelation(id))
        return *r;
    // A deque keeps references to earlier relations valid as it grows at the end, so callers may
    // hold them.
    return mRelations.emplace_back(id);
}

Relation* Schema::findRelation(uint32_t id) {
    for (auto& r : mRelations)
        if (r.id() == id)
            return &r;
    return nullptr;
}

// A schema already set, by an earlier call or by a subclass, is kept, and create() is not run on
// it here.
std::string Token::establish() {
    if (!schema_) {
        schema_ = std::make_unique<Schema>();
        schema_->create();
    }
    return mName;
}

void Token::authenticate(uint32_t, const AccessCredentials*) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

AclEntry Token::getOwner() {
    return {};
}

AclEntries Token::getAcl(const char* tag) {
    if (tag)
        throw CssmError(CSSM_ERRCODE_INVALID_ACL_ENTRY_TAG);
    return {};
}

void Token::changePIN(int, const unsigned char*, size_t, const unsigned char*, size_t) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

uint32_t Token::pinStatus(int) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

void Token::verifyPIN(int, const unsigned char*, size_t) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

void Token::unverifyPIN(int) {
    throw CssmError(CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

void Token::name(const char* printName) {
    mName.assign(printName, strnlen(printName, 1023));
}

// Null means not cached, an empty vector a cached empty object. The pointer survives additions,
// but cacheObject under the same description changes the bytes behind it.
const Bytes* Token::cachedObject(const std::string& description) const {
    auto it = cache.find(description);
    return it == cache.end() ? nullptr : &it->second;
}

void Token::cacheObject(const std::string& description, const Bytes& data) {
    cache[description] = data;
}

std::shared_ptr<Record> Token::findRecord(const std::string& description, Relation** relation) {
    if (!schema_)
        return nullptr;
    for (auto& r : schema_->relations())
        for (auto& record : r.records())
            if (description == record->description()) {
                // relations() is const, so the writable pointer is fetched by id, which
                // createRelation keeps unique. On a miss *relation is left untouched.
                if (relation)
                    *relation = schema_->findRelation(r.id());
                return record;
            }
    return nullptr;
}

ISO7816Token::ISO7816Token() = default;

uint32_t ISO7816Token::probe(uint32_t, std::string&) {
    mSession.open(SCARD_SCOPE_SYSTEM);
    connect(mSession, reader());
    // Claims nothing: a subclass has to return its own score after this connect.
    return 0;
}

bool ISO7816Token::cardPresent() {
    Security::PCSC::Session watch;
    watch.open(SCARD_SCOPE_SYSTEM);
    if (!watch.isOpen())
        return false;
    SCARD_READERSTATE state{};
    state.szReader = reader().c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    // Timeout 0 with SCARD_STATE_UNAWARE reports the present state at once; a failure counts as no
    // card.
    if (SCardGetStatusChange(watch.handle(), 0, &state, 1) != SCARD_S_SUCCESS)
        return false;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

void ISO7816Token::didEnd() {
    disconnect();
}

namespace {
int debugMode = 0;  // 0 off, 1 syslog, 2 standard error
}

// Switching on leaves standard error chosen if it already is; switching off clears either mode.
void setDebug(bool on) {
    if (!on)
        debugMode = 0;
    else if (debugMode == 0)
        debugMode = 1;
}

void setDebugToStandardError() {
    debugMode = 2;
}

bool debugging() {
    return debugMode != 0;
}

void debug(const char* format, ...) {
    if (!debugMode)
        return;
    char line[500];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line is passed as an argument, so a % in it is not taken as a format.
    if (debugMode == 2)
        std::fprintf(stderr, "%s\n", line);
    else
        syslog(LOG_DEBUG, "%s", line);
}

}  // namespace Tokend
