// The process-wide token session behind the cv functions, and small tools they share to talk to
// the module through it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct TokenSession {
    void* module = nullptr;
    CK_FUNCTION_LIST_PTR functionList = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slotId = 0;
    bool slotChosen = false;
    bool initialised = false;
    bool loggedIn = false;
    uint64_t lastError = 0;
    std::vector<unsigned char> signerCkaId;
    bool detachedSignature = false;
    std::string signingTimeText;
    bool useSigningTimeText = false;
    time_t (*clock)() = nullptr;
};

TokenSession& tokenSession();

// Stores a failure as the last error and gives the result to return with it.
template <class Result>
Result failWith(uint64_t code, Result result) {
    tokenSession().lastError = code;
    return result;
}

// Copies the bytes into the caller's area of *outLength bytes when they fit, with a NUL after them
// when there is room, and sets *outLength; otherwise stores cvErrBufferOverflow.
bool putOutput(const void* bytes, size_t n, void* out, size_t* outLength);

// The time the session's clock gives.
time_t sessionNow();

// One C_FindObjectsInit .. C_FindObjectsFinal walk; the destructor ends a walk still active.
class ObjectSearch {
public:
    ObjectSearch(CK_ATTRIBUTE* attributes, CK_ULONG count);
    ObjectSearch(const ObjectSearch&) = delete;
    ObjectSearch& operator=(const ObjectSearch&) = delete;
    ~ObjectSearch();

    CK_RV started() const { return initResult; }
    // The next object; false at the end or on failure (then failure() is not CKR_OK).
    bool next(CK_OBJECT_HANDLE* object);
    CK_RV failure() const { return findResult; }
    // C_FindObjectsFinal's result.
    CK_RV finish();

private:
    CK_RV initResult;
    CK_RV findResult = CKR_OK;
    bool active;
};

// An attribute value read into an area of fixed capacity; valid() only when the module gave a
// length that fits it.
struct AttributeArea {
    explicit AttributeArea(CK_ATTRIBUTE_TYPE type, size_t capacity)
        : bytes(capacity), attribute{type, bytes.data(), CK_ULONG(capacity)} {}
    bool valid() const { return attribute.ulValueLen <= bytes.size(); }
    const unsigned char* data() const { return bytes.data(); }
    size_t size() const { return valid() ? attribute.ulValueLen : 0; }

    std::vector<unsigned char> bytes;
    CK_ATTRIBUTE attribute;
};

// C_GetAttributeValue of the areas in one call.
CK_RV readAttributes(CK_OBJECT_HANDLE object, std::vector<AttributeArea*> areas);
// The answers that still fill the attributes the module could give.
bool answersAttributes(CK_RV rv);

// The area of a certificate value: DER certificates up to this size are read.
inline constexpr size_t certificateValueCapacity = 16384;

// Called with each object's class (CK_UNAVAILABLE_INFORMATION when unreadable) and value; false
// stops the walk.
using ObjectVisitor = std::function<bool(CK_OBJECT_CLASS, const AttributeArea& value)>;
// Walks the objects with exactly the CKA_ID (and the class, when given), reading CKA_CLASS and
// CKA_VALUE of each in one call. CKR_OK, or the module's failing value.
CK_RV visitObjectsWithId(const unsigned char* id, size_t idLength, const CK_OBJECT_CLASS* onlyClass,
                         const ObjectVisitor& visit);
