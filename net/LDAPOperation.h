// The LDAPv3 protocol operations of RFC 2251, one class each, all derived from LDAPOperation and
// each encoding and decoding itself under its application tag. The client sends BindRequest,
// SearchRequest and UnbindRequest and receives BindResponse, SearchResultEntry and
// SearchResultDone; the rest complete the family, with both directions everywhere.
//
// Getters give copies; setters store copies (a null text or object clears the field). An element
// must carry its class's tag and end exactly where its header says.
#pragma once

#include "LDAPFilter.h"
#include "LDAPValues.h"

#include <memory>

// Root of the family and the frame for each element: the public methods deal with tag and length
// and call the protected content methods for what lies between. A class overrides the three
// content methods together or, when its element is a bare primitive, the public encodedLength,
// encode and read.
class LDAPOperation {
public:
    // 255 means no operation: such an object has length 0, writes nothing and reads nothing.
    explicit LDAPOperation(unsigned char tag = 255) : tag(tag) {}
    virtual ~LDAPOperation() = default;

    // A new deep copy of the same class; the root gives null.
    virtual std::unique_ptr<LDAPOperation> clone() const;
    virtual uint32_t encodedLength() const;
    virtual void encode(Buffer& out) const;
    virtual int decode(Buffer& in);
    // Reads the whole element at the reader's position.
    virtual bool read(ldapCodec::Reader& in);

    unsigned char getTag() const { return tag; }
    // Changes both the tag written and the tag demanded on reading, but not the layout of the
    // content, which stays that of the class.
    void setTag(unsigned char value) { tag = value; }

protected:
    // Protected so that outside code cannot slice an operation by copying it through the base.
    // clone copies one whose class is not known.
    LDAPOperation(const LDAPOperation&) = default;
    LDAPOperation& operator=(const LDAPOperation&) = default;
    // The content after the header, written and read by each class.
    virtual uint32_t contentLength() const { return 0; }
    // These empty defaults suit an operation without content: the header is written with length 0,
    // and on reading any content bytes make the close fail.
    virtual void encodeContent(Buffer&) const {}
    virtual bool readContent(ldapCodec::Reader&) { return true; }

private:
    // Part of the object and not of its class, so a copy keeps a tag changed by setTag.
    unsigned char tag;
};

// An operation class on Base whose copies (clone) are made as Self.
template <class Self, class Base = LDAPOperation>
class CopyableOperation : public Base {
public:
    using Base::Base;
    std::unique_ptr<LDAPOperation> clone() const override {
        // The cast holds only if Self is the class that derives from this template. A class
        // derived further must go through the template again, as BindResponse does on top of
        // LDAPResult, or clone would cut it down to its parent.
        return std::make_unique<Self>(static_cast<const Self&>(*this));
    }
};

// What every response starts with: resultCode, matchedDN, errorMessage and an optional referral
// ([3], tag 0xA3, one OCTET STRING per URL). Its own element is a SEQUENCE.
class LDAPResult : public CopyableOperation<LDAPResult> {
public:
    // The tag is a parameter because the derived responses send these same fields under
    // application tags of their own.
    explicit LDAPResult(unsigned char tag = ldapCodec::tagSequence) : CopyableOperation(tag) {}

    unsigned char getResultCode() const { return resultCode; }
    void setResultCode(unsigned char value) { resultCode = value; }
    std::string getMatchedDN() const { return matchedDN; }
    void setMatchedDN(const char* text) { matchedDN = text ? text : ""; }
    std::string getErrorMessage() const { return errorMessage; }
    void setErrorMessage(const char* text) { errorMessage = text ? text : ""; }
    // Unset means that no referral element is written. A set but empty list is a different state,
    // which comes from reading a referral element with no URLs.
    std::optional<std::vector<std::string>> getReferral() const { return referral; }
    void addReferral(const char* url);
    size_t referralCount() const { return referral ? referral->size() : 0; }
    std::optional<std::string> getReferral(size_t i) const;

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    // The length of the URLs without the header around them; needs referral to be set.
    uint32_t referralLength() const;
    unsigned char resultCode = 0;
    std::string matchedDN;
    std::string errorMessage;
    std::optional<std::vector<std::string>> referral;
};

// A response that is a result and nothing more.
template <unsigned char Tag>
class PlainResult : public CopyableOperation<PlainResult<Tag>, LDAPResult> {
public:
    // The base class depends on Tag, so its name is not found by plain lookup and has to be
    // reached through PlainResult.
    PlainResult() : PlainResult::CopyableOperation(Tag) {}
};

using SearchResultDone = PlainResult<0x65>;
using ModifyResponse = PlainResult<0x67>;
using AddResponse = PlainResult<0x69>;
using DelResponse = PlainResult<0x6B>;
using ModifyDNResponse = PlainResult<0x6D>;
using CompareResponse = PlainResult<0x6F>;

// The two parts are treated differently when unset: a missing mechanism is written as an empty
// string, missing credentials are left out.
class SaslCredentials {
public:
    std::optional<std::string> mechanism;
    std::optional<LdapBytes> credentials;
};

// The AuthenticationChoice: simple [0], the reserved [1] and [2], or sasl [3].
class BindAuthentication {
public:
    // Primitive: the password bytes follow the header directly. sasl has the 0x20 bit, 0x80 + 0x20
    // + 3 = 0xA3, because it wraps inner elements.
    static constexpr unsigned char simple = 0x80;
    static constexpr unsigned char sasl = 0xA3;
    // The tag byte itself and not the number of the alternative. At 255 nothing is written.
    unsigned char choice = 255;
    // Holds the data of each choice except sasl, which uses saslCredentials and ignores this field
    // when it is encoded.
    LdapBytes bytes;
    std::optional<SaslCredentials> saslCredentials;

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    bool read(ldapCodec::Reader& in);
};

// Holds the protocol version, the name to bind as and one form of authentication. Each of the
// three credential setters replaces the authentication as a whole, so the last call decides.
class BindRequest : public CopyableOperation<BindRequest> {
public:
    BindRequest() : CopyableOperation(0x60) {}
    void setVersion(unsigned char value) { version = value; }
    unsigned char getVersion() const { return version; }
    void setName(const char* text) { name = text ? text : ""; }
    std::string getName() const { return name; }
    void setSimpleCredentials(const char* text);
    // [1] or [2] (reserved by RFC 2251) with bytes.
    void setReservedCredentials(unsigned char choice, const unsigned char* bytes, uint32_t length);
    void setSaslCredentials(const SaslCredentials& credentials);
    // The copy includes the credentials in plain form, so the caller holds a second set of them.
    BindAuthentication getAuthentication() const { return authentication; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    // Starts at 2, so a caller that wants version 3 has to set it.
    unsigned char version = 2;
    std::string name;
    BindAuthentication authentication;
};

// The common result with one optional field behind it. Each content method calls that of
// LDAPResult first, which keeps the field in its place.
class BindResponse : public CopyableOperation<BindResponse, LDAPResult> {
public:
    BindResponse() : CopyableOperation(0x61) {}
    std::optional<LdapBytes> getServerSaslCreds() const { return serverSaslCreds; }
    void setServerSaslCreds(const unsigned char* bytes, uint32_t length);

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    // Unset writes nothing, while an empty value writes 87 00.
    std::optional<LdapBytes> serverSaslCreds;
};

class UnbindRequest : public CopyableOperation<UnbindRequest> {
public:
    // The tag is primitive and the inherited content is empty, so the whole element is 42 00.
    UnbindRequest() : CopyableOperation(0x42) {}
};

// The parameters of a search, written in the order in which the fields are declared below. A new
// request covers the whole subtree, sets no limits and asks for values as well as types.
class SearchRequest : public CopyableOperation<SearchRequest> {
public:
    SearchRequest() : CopyableOperation(0x63) {}
    void setBaseObject(const char* text) { baseObject = text ? text : ""; }
    std::string getBaseObject() const { return baseObject; }
    void setScope(unsigned char value) { scope = value; }
    unsigned char getScope() const { return scope; }
    void setDerefAliases(unsigned char value) { derefAliases = value; }
    unsigned char getDerefAliases() const { return derefAliases; }
    // 0 asks for no limit on the number of entries; the server may still apply its own.
    void setSizeLimit(int32_t value) { sizeLimit = value; }
    int32_t getSizeLimit() const { return sizeLimit; }
    // In seconds, with 0 again meaning no limit asked for.
    void setTimeLimit(int32_t value) { timeLimit = value; }
    int32_t getTimeLimit() const { return timeLimit; }
    void setTypesOnly(unsigned char value) { typesOnly = value; }
    unsigned char getTypesOnly() const { return typesOnly; }
    void setFilter(const LDAPFilter* value);
    std::optional<LDAPFilter> getFilter() const { return filter; }
    // Null leaves an empty list, which in LDAP asks for all user attributes.
    void setAttributes(const AttributeDescriptionList* list);
    AttributeDescriptionList getAttributes() const { return attributes; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    std::string baseObject;
    // 2 is the whole subtree; 0 would be the base object alone and 1 its direct children.
    unsigned char scope = 2;
    // 0 means that aliases are never followed.
    unsigned char derefAliases = 0;
    int32_t sizeLimit = 0;
    int32_t timeLimit = 0;
    unsigned char typesOnly = 0;
    std::optional<LDAPFilter> filter;
    AttributeDescriptionList attributes;
};

// An entry and its attributes: SearchResultEntry, and AddRequest with the same fields.
template <unsigned char Tag>
class EntryOperation : public CopyableOperation<EntryOperation<Tag>> {
public:
    EntryOperation() : EntryOperation::CopyableOperation(Tag) {}
    void setObjectName(const char* text) { objectName = text ? text : ""; }
    std::string getObjectName() const { return objectName; }
    void setAttributes(const PartialAttributeList* list) {
        attributes = list ? *list : PartialAttributeList();
    }
    // A copy of the attributes; attributesView reads them in place.
    std::optional<PartialAttributeList> getAttributes() const { return attributes; }
    // The reference is to the live field: it ends with the operation and shows what a later
    // setAttributes or read puts there.
    const PartialAttributeList& attributesView() const { return attributes; }

protected:
    uint32_t contentLength() const override {
        // Must count the two elements that encodeContent writes, the name and then the attribute
        // list.
        return ldapCodec::textLength(objectName) + attributes.encodedLength();
    }
    void encodeContent(Buffer& out) const override {
        ldapCodec::writeText(out, objectName);
        attributes.encode(out);
    }
    bool readContent(ldapCodec::Reader& in) override {
        std::optional<std::string> name;
        // The attributes are read only if the name was, because they start where the name ends.
        const bool ok = in.readText(&name) && attributes.read(in);
        // Runs after a failure too, so a failed read does not keep the old name.
        objectName = name.value_or("");
        return ok;
    }

private:
    std::string objectName;
    PartialAttributeList attributes;
};

using SearchResultEntry = EntryOperation<0x64>;
using AddRequest = EntryOperation<0x68>;

// A target object and a list of changes to it. Servers apply the changes in list order, so the
// order of the addModification calls is part of the request's meaning.
class ModifyRequest : public CopyableOperation<ModifyRequest> {
public:
    // These values are written as they stand as the ENUMERATED operation of each change.
    static constexpr unsigned char add = 0, remove = 1, replace = 2;
    struct Change {
        unsigned char operation;
        AttributeTypeAndValues modification;
    };
    ModifyRequest() : CopyableOperation(0x66) {}
    void setObject(const char* text) { object = text ? text : ""; }
    std::string getObject() const { return object; }
    void addModification(unsigned char operation, const AttributeTypeAndValues& modification) {
        // Neither the operation code nor the modification is checked here; both are stored as
        // given.
        changes.push_back({operation, modification});
    }
    std::vector<Change> getModifications() const { return changes; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    // The sum of the change elements with their own headers, but without the header of the list.
    uint32_t changesLength() const;
    std::string object;
    std::vector<Change> changes;
};

// The DN's bytes as the content of the primitive element.
class DelRequest : public CopyableOperation<DelRequest> {
public:
    DelRequest() : CopyableOperation(0x4A) {}
    void setEntry(const char* text) { entry = text ? text : ""; }
    std::string getEntry() const { return entry; }
    // Overrides the outer methods because there is no inner element: the entry "cn=x" becomes 4A
    // 04 and its four bytes, 6 in all.
    uint32_t encodedLength() const override;
    void encode(Buffer& out) const override;
    bool read(ldapCodec::Reader& in) override;

private:
    std::string entry;
};

// Renames an entry and, when newSuperior is set, moves it under another parent. version decides
// how many of the fields take part in the encoding.
class ModifyDNRequest : public CopyableOperation<ModifyDNRequest> {
public:
    ModifyDNRequest() : CopyableOperation(0x6C) {}
    void setEntry(const char* text) { entry = text ? text : ""; }
    std::string getEntry() const { return entry; }
    void setNewRdn(const char* text) { newRdn = text ? text : ""; }
    std::string getNewRdn() const { return newRdn; }
    void setDeleteOldRdn(unsigned char value) { deleteOldRdn = value; }
    unsigned char getDeleteOldRdn() const { return deleteOldRdn; }
    void setNewSuperior(const char* text) {
        // Unset means that the entry stays under its present parent.
        newSuperior = text ? std::optional<std::string>(text) : std::nullopt;
    }
    std::optional<std::string> getNewSuperior() const { return newSuperior; }
    // 3 writes deleteoldrdn and newSuperior; other versions stop after newrdn.
    void setVersion(unsigned char value) { version = value; }
    unsigned char getVersion() const { return version; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    std::string entry;
    std::string newRdn;
    // True by default, which asks the server to drop the old RDN's value from the entry.
    unsigned char deleteOldRdn = 0xFF;
    std::optional<std::string> newSuperior;
    // Reading overwrites this with 3 or 2, depending on whether anything follows newrdn.
    unsigned char version = 3;
};

// Asks whether an entry holds the value that ava asserts. The answer comes as the resultCode of a
// CompareResponse, which has no field of its own for it.
class CompareRequest : public CopyableOperation<CompareRequest> {
public:
    CompareRequest() : CopyableOperation(0x6E) {}
    void setEntry(const char* text) { entry = text ? text : ""; }
    std::string getEntry() const { return entry; }
    void setAva(const AttributeValueAssertion& value) { ava = value; }
    AttributeValueAssertion getAva() const { return ava; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    std::string entry;
    AttributeValueAssertion ava;
};

// The message ID to abandon as the content of a primitive INTEGER under the tag.
class AbandonRequest : public CopyableOperation<AbandonRequest> {
public:
    AbandonRequest() : CopyableOperation(0x50) {}
    void setMessageID(int32_t value) { messageID = value; }
    int32_t getMessageID() const { return messageID; }
    // As in DelRequest, the outer methods are replaced because the value is the content itself: ID
    // 5 is written as 50 01 05.
    uint32_t encodedLength() const override;
    void encode(Buffer& out) const override;
    bool read(ldapCodec::Reader& in) override;

private:
    // The ID of the earlier request to give up, not that of the message carrying this operation.
    int32_t messageID = 0;
};

// A list of URLs at which a search can be continued. They lie directly in the content, with no
// list header around them.
class SearchResultReference : public CopyableOperation<SearchResultReference> {
public:
    SearchResultReference() : CopyableOperation(0x73) {}
    // Stored without the blanks around it.
    void addUrl(const char* url);
    // Gives nullopt for an index at or past urlCount.
    std::optional<std::string> getUrl(size_t i) const;
    size_t urlCount() const { return urls.size(); }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    std::vector<std::string> urls;
};

// A request named by an object identifier in text form, with optional bytes whose meaning depends
// on that name.
class ExtendedRequest : public CopyableOperation<ExtendedRequest> {
public:
    ExtendedRequest() : CopyableOperation(0x77) {}
    void setRequestName(const char* text) { requestName = text ? text : ""; }
    std::string getRequestName() const { return requestName; }
    // Copies the bytes; null removes the value, while length 0 with a non-null pointer keeps an
    // empty one.
    void setRequestValue(const unsigned char* bytes, uint32_t length);
    std::optional<LdapBytes> getRequestValue() const { return requestValue; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    std::string requestName;
    std::optional<LdapBytes> requestValue;
};

// The common result, then an optional name and an optional value. Either can be missing without
// the other, so the reader tells them apart by tag: 0x8A for the name, 0x8B for the value.
class ExtendedResponse : public CopyableOperation<ExtendedResponse, LDAPResult> {
public:
    ExtendedResponse() : CopyableOperation(0x78) {}
    void setResponseName(const char* text) {
        responseName = text ? std::optional<std::string>(text) : std::nullopt;
    }
    std::optional<std::string> getResponseName() const { return responseName; }
    // Follows the same null and empty rule as ExtendedRequest::setRequestValue.
    void setResponse(const unsigned char* bytes, uint32_t length);
    std::optional<LdapBytes> getResponse() const { return response; }

protected:
    uint32_t contentLength() const override;
    void encodeContent(Buffer& out) const override;
    bool readContent(ldapCodec::Reader& in) override;

private:
    // Cleared at the start of each read, like response, so a reused object shows only what the
    // last message carried.
    std::optional<std::string> responseName;
    std::optional<LdapBytes> response;
};

// A new operation of the class that the tag names; null for a tag of no class.
std::unique_ptr<LDAPOperation> newOperationFor(int tag);
