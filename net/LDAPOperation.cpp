/*
 * Turns each protocol operation into its tagged element and back. The base class writes the header
 * from contentLength and calls encodeContent; its read opens the element, calls readContent and
 * closes it. A class with structured content therefore supplies those three methods and must keep
 * them in step, field by field. Delete and abandon are bare primitives and replace the outer
 * methods instead. Responses handle the common result first and their own trailing fields after
 * it. newOperationFor turns a received tag into a fresh object, which the caller then fills with
 * read.
 */
#include "LDAPOperation.h"

#include "Buffer.h"

#include <cstring>

using namespace ldapCodec;

namespace {

constexpr unsigned char tagReferral = 0xA3;

std::string textOr(const std::optional<std::string>& text) {
    return text.value_or("");
}

// Reads a text that the caller keeps as a plain string, so an unset result becomes "". When the
// read fails, the target keeps its old value.
bool readString(Reader& in, std::string* out, unsigned char tag = tagOctetString) {
    std::optional<std::string> text;
    if (!in.readText(&text, tag))
        return false;
    *out = textOr(text);
    return true;
}

// Null means absent. A non-null pointer with length 0 gives a value that is present and empty, and
// the two are encoded differently.
std::optional<LdapBytes> bytesOf(const unsigned char* bytes, uint32_t length) {
    if (!bytes)
        return std::nullopt;
    return LdapBytes(bytes, bytes + length);
}

// Pairs with writeOptionalBytes: an absent value counts 0 here and writes nothing there, so the
// enclosing header stays right.
uint32_t optionalBytesLength(const std::optional<LdapBytes>& bytes) {
    return bytes ? bytesLength(*bytes) : 0;
}

void writeOptionalBytes(Buffer& out, const std::optional<LdapBytes>& bytes, unsigned char tag) {
    if (bytes)
        writeBytes(out, *bytes, tag);
}

// Expects the element to be there. The value is created before the read, so callers first check
// that something is left; otherwise an absent field would look present.
bool readOptionalBytes(Reader& in, std::optional<LdapBytes>* bytes, unsigned char tag) {
    bytes->emplace();
    return in.readBytes(&**bytes, tag);
}

// Strips blanks only, not tabs or line ends. For two blanks, "ldap" and two blanks, first is 2 and
// the last non-blank is 5, so 5 - 2 + 1 = 4 characters are kept. A text of nothing but blanks
// gives an empty string.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// ---- LDAPOperation ----------------------------------------------------------------------------

std::unique_ptr<LDAPOperation> LDAPOperation::clone() const {
    // The root has no class to copy itself as; each operation class gets its copy from
    // CopyableOperation.
    return nullptr;
}

uint32_t LDAPOperation::encodedLength() const {
    // Tag 255 means no operation. encode tests the same value, so an enclosing message that counts
    // 0 bytes also gets 0 bytes.
    return tag == 255 ? 0 : elementLength(contentLength());
}

void LDAPOperation::encode(Buffer& out) const {
    if (tag == 255)
        return;
    writeHeader(out, tag, contentLength());
    encodeContent(out);
}

int LDAPOperation::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool LDAPOperation::read(Reader& in) {
    // With no tag there is nothing to match, so this succeeds and leaves the reader where it was.
    if (tag == 255)
        return true;
    Reader content(in);
    // close refuses content that readContent left over, so a readContent may stop early and leave
    // it to this line to reject unknown trailing elements.
    return in.open(tag, &content) && readContent(content) && in.close(content);
}

// ---- LDAPResult -------------------------------------------------------------------------------

void LDAPResult::addReferral(const char* url) {
    // The list is created by the first URL, since merely having a list causes a referral element
    // to be written. A null URL is stored as an empty entry and not skipped.
    if (!referral)
        referral.emplace();
    referral->push_back(url ? url : "");
}

std::optional<std::string> LDAPResult::getReferral(size_t i) const {
    // No referral at all and an index past the end give the same answer.
    if (!referral || i >= referral->size())
        return std::nullopt;
    return (*referral)[i];
}

uint32_t LDAPResult::referralLength() const {
    uint32_t n = 0;
    // referral must be set; contentLength and encodeContent both test it before they call this.
    for (const auto& url : *referral)
        n += textLength(url);
    return n;
}

uint32_t LDAPResult::contentLength() const {
    // A success with empty texts is 0A 01 00 04 00 04 00, so 3 + 2 + 2 = 7 bytes of content. The
    // referral adds its own header as well as its URLs.
    return byteLength + textLength(matchedDN) + textLength(errorMessage) +
           (referral ? elementLength(referralLength()) : 0);
}

void LDAPResult::encodeContent(Buffer& out) const {
    writeByte(out, resultCode, tagEnumerated);
    writeText(out, matchedDN);
    writeText(out, errorMessage);
    if (!referral)
        return;
    writeHeader(out, tagReferral, referralLength());
    for (const auto& url : *referral)
        writeText(out, url);
}

bool LDAPResult::readContent(Reader& in) {
    // The referral is optional, so one from an earlier read must not survive when this element has
    // none.
    referral.reset();
    if (!in.readByte(&resultCode, tagEnumerated) || !readString(in, &matchedDN) ||
        !readString(in, &errorMessage))
        return false;
    // Another tag here is no error: it may be a field of the derived response, which reads on from
    // this point. If nobody takes it, the close in read fails.
    if (in.peekTag() != tagReferral)
        return true;
    Reader urls(in);
    if (!in.open(tagReferral, &urls))
        return false;
    referral.emplace();
    while (urls.more()) {
        // The entry is added first and then filled in place, so a failed read leaves a last, empty
        // entry in the list.
        referral->emplace_back();
        if (!readString(urls, &referral->back()))
            return false;
    }
    return in.close(urls);
}

// ---- Bind -------------------------------------------------------------------------------------

uint32_t BindAuthentication::encodedLength() const {
    if (choice == sasl) {
        // Stands in when sasl was chosen but no credentials were set. It is a named object because
        // c is a reference and would dangle if bound to a temporary.
        const SaslCredentials none;
        const SaslCredentials& c = saslCredentials ? *saslCredentials : none;
        return elementLength(textLength(textOr(c.mechanism)) + optionalBytesLength(c.credentials));
    }
    // The reserved choices and simple differ only in the tag, which is one byte for each, so one
    // length formula serves them all.
    return choice == 255 ? 0 : bytesLength(bytes);
}

void BindAuthentication::encode(Buffer& out) const {
    if (choice == 255)
        return;
    if (choice != sasl) {
        writeBytes(out, bytes, choice);
        return;
    }
    const SaslCredentials none;
    const SaslCredentials& c = saslCredentials ? *saslCredentials : none;
    // The content length must be the same sum as in encodedLength, because the bind request's
    // header was already written from that one.
    writeHeader(out, sasl, textLength(textOr(c.mechanism)) + optionalBytesLength(c.credentials));
    writeText(out, textOr(c.mechanism));
    writeOptionalBytes(out, c.credentials, tagOctetString);
}

bool BindAuthentication::read(Reader& in) {
    // 255 stands for "no authentication" and is never written, so a message carrying it as a
    // tag could not be encoded again: it is refused.
    const int tag = in.peekTag();
    if (tag < 0 || tag == 255)
        return false;
    choice = uint8_t(tag);
    saslCredentials.reset();
    // Any other tag is taken as raw bytes, and choice keeps the tag so that the element is encoded
    // again as it came.
    if (choice != sasl)
        return in.readBytes(&bytes, choice);
    Reader content(in);
    saslCredentials.emplace();
    if (!in.open(sasl, &content) || !content.readText(&saslCredentials->mechanism))
        return false;
    // The credentials may be left out, as in the first step of some SASL mechanisms, so the end of
    // the content is accepted here.
    if (content.more() &&
        !readOptionalBytes(content, &saslCredentials->credentials, tagOctetString))
        return false;
    return in.close(content);
}

void BindRequest::setSimpleCredentials(const char* text) {
    // Starting from a new object drops whatever an earlier call with another form of credentials
    // had stored.
    authentication = BindAuthentication();
    authentication.choice = BindAuthentication::simple;
    // With a null text the choice is still simple and the bytes are empty, which is written as 80
    // 00.
    if (text)
        authentication.bytes.assign(text, text + std::strlen(text));
}

void BindRequest::setReservedCredentials(unsigned char choice, const unsigned char* bytes,
                                         uint32_t length) {
    authentication = BindAuthentication();
    // choice goes out unchanged as the tag, so the caller passes the full byte, such as 0x81 for
    // [1], and not the number 1.
    authentication.choice = choice;
    if (bytes)
        authentication.bytes.assign(bytes, bytes + length);
}

void BindRequest::setSaslCredentials(const SaslCredentials& credentials) {
    authentication = BindAuthentication();
    authentication.choice = BindAuthentication::sasl;
    authentication.saslCredentials = credentials;
}

uint32_t BindRequest::contentLength() const {
    // Version 3 with an empty name and an empty simple password is 02 01 03, 04 00, 80 00: 3 + 2 +
    // 2 = 7 bytes.
    return byteLength + textLength(name) + authentication.encodedLength();
}

void BindRequest::encodeContent(Buffer& out) const {
    writeByte(out, version, tagInteger);
    writeText(out, name);
    authentication.encode(out);
}

bool BindRequest::readContent(Reader& in) {
    // The && chain runs left to right, so its order is the order of the elements in the message,
    // and the first failure stops it.
    return in.readByte(&version, tagInteger) && readString(in, &name) && authentication.read(in);
}

void BindResponse::setServerSaslCreds(const unsigned char* bytes, uint32_t length) {
    serverSaslCreds = bytesOf(bytes, length);
}

uint32_t BindResponse::contentLength() const {
    return LDAPResult::contentLength() + optionalBytesLength(serverSaslCreds);
}

void BindResponse::encodeContent(Buffer& out) const {
    LDAPResult::encodeContent(out);
    // Comes after the whole result, referral included, because readContent looks for it only
    // there.
    writeOptionalBytes(out, serverSaslCreds, 0x87);
}

bool BindResponse::readContent(Reader& in) {
    serverSaslCreds.reset();
    if (!LDAPResult::readContent(in))
        return false;
    // If anything follows the result it must carry this tag; the end of the content means that no
    // credentials were sent.
    return !in.more() || readOptionalBytes(in, &serverSaslCreds, 0x87);
}

// ---- Search -----------------------------------------------------------------------------------

void SearchRequest::setFilter(const LDAPFilter* value) {
    filter = value ? std::optional<LDAPFilter>(*value) : std::nullopt;
}

void SearchRequest::setAttributes(const AttributeDescriptionList* list) {
    attributes = list ? *list : AttributeDescriptionList();
}

uint32_t SearchRequest::contentLength() const {
    // The three one-byte elements are scope, derefAliases and typesOnly.
    return textLength(baseObject) + 3 * byteLength + integerLength(sizeLimit) +
           integerLength(timeLimit) + (filter ? filter->encodedLength() : 0) +
           attributes.encodedLength();
}

void SearchRequest::encodeContent(Buffer& out) const {
    writeText(out, baseObject);
    writeByte(out, scope, tagEnumerated);
    writeByte(out, derefAliases, tagEnumerated);
    writeInteger(out, sizeLimit);
    writeInteger(out, timeLimit);
    // Any nonzero typesOnly is sent as 0xFF, the one form of true that LDAP's encoding rules
    // allow.
    writeByte(out, typesOnly ? 0xFF : 0, tagBoolean);
    if (filter)
        filter->encode(out);
    attributes.encode(out);
}

bool SearchRequest::readContent(Reader& in) {
    // Created before the chain so that filter->read has an object to fill. It stays set even when
    // a read before it fails.
    filter.emplace();
    return readString(in, &baseObject) && in.readByte(&scope, tagEnumerated) &&
           in.readByte(&derefAliases, tagEnumerated) && in.readInteger(&sizeLimit) &&
           in.readInteger(&timeLimit) && in.readByte(&typesOnly, tagBoolean) && filter->read(in) &&
           attributes.read(in);
}

// ---- Modify -----------------------------------------------------------------------------------

uint32_t ModifyRequest::changesLength() const {
    uint32_t n = 0;
    // Each change is a SEQUENCE of its own, holding the one-byte operation and the modification,
    // so its header is counted as well.
    for (const auto& c : changes)
        n += elementLength(byteLength + c.modification.encodedLength());
    return n;
}

uint32_t ModifyRequest::contentLength() const {
    return textLength(object) + elementLength(changesLength());
}

void ModifyRequest::encodeContent(Buffer& out) const {
    writeText(out, object);
    writeHeader(out, tagSequence, changesLength());
    for (const auto& c : changes) {
        // Must be the same inner length that changesLength used, or the list header written above
        // would not fit its content.
        writeHeader(out, tagSequence, byteLength + c.modification.encodedLength());
        writeByte(out, c.operation, tagEnumerated);
        c.modification.encode(out);
    }
}

bool ModifyRequest::readContent(Reader& in) {
    changes.clear();
    Reader list(in);
    if (!readString(in, &object) || !in.open(tagSequence, &list))
        return false;
    while (list.more()) {
        // There are three levels here: in holds the list, list holds the changes and change holds
        // one of them. Each level is opened from its parent and must be closed on it before the
        // parent goes on.
        Reader change(list);
        changes.emplace_back();
        if (!list.open(tagSequence, &change) ||
            !change.readByte(&changes.back().operation, tagEnumerated) ||
            !changes.back().modification.read(change) || !list.close(change))
            return false;
    }
    return in.close(list);
}

// ---- Delete, ModifyDN, Compare, Abandon -------------------------------------------------------

uint32_t DelRequest::encodedLength() const {
    // The element is the entry text under another tag. That tag is also one byte, so the length is
    // that of an ordinary text.
    return textLength(entry);
}

void DelRequest::encode(Buffer& out) const {
    writeText(out, entry, getTag());
}

bool DelRequest::read(Reader& in) {
    return readString(in, &entry, getTag());
}

uint32_t ModifyDNRequest::contentLength() const {
    uint32_t n = textLength(entry) + textLength(newRdn);
    // Only version 3 counts the fields after newrdn, matching the early return in encodeContent.
    if (version == 3)
        n += byteLength + (newSuperior ? textLength(newSuperior) : 0);
    return n;
}

void ModifyDNRequest::encodeContent(Buffer& out) const {
    writeText(out, entry);
    writeText(out, newRdn);
    if (version != 3)
        return;
    writeByte(out, deleteOldRdn ? 0xFF : 0, tagBoolean);
    if (newSuperior)
        writeText(out, newSuperior, 0x80);
}

bool ModifyDNRequest::readContent(Reader& in) {
    newSuperior.reset();
    if (!readString(in, &entry) || !readString(in, &newRdn))
        return false;
    // The element carries no version, so it is worked out from the content: anything after newrdn
    // makes it 3, nothing makes it 2. Encoding the object again then writes the same set of
    // fields.
    version = in.more() ? 3 : 2;
    if (version == 2)
        return true;
    if (!in.readByte(&deleteOldRdn, tagBoolean))
        return false;
    // An element that is present must also yield a text; one that reads as unset is refused.
    return !in.more() || (in.readText(&newSuperior, 0x80) && newSuperior);
}

uint32_t CompareRequest::contentLength() const {
    return textLength(entry) + ava.encodedLength();
}

void CompareRequest::encodeContent(Buffer& out) const {
    writeText(out, entry);
    ava.encode(out);
}

bool CompareRequest::readContent(Reader& in) {
    return readString(in, &entry) && ava.read(in);
}

uint32_t AbandonRequest::encodedLength() const {
    // Like the delete request, a bare primitive: the tag replaces the INTEGER tag and the length
    // does not change.
    return integerLength(messageID);
}

void AbandonRequest::encode(Buffer& out) const {
    writeInteger(out, messageID, getTag());
}

bool AbandonRequest::read(Reader& in) {
    return in.readInteger(&messageID, getTag());
}

// ---- References and extended operations -------------------------------------------------------

void SearchResultReference::addUrl(const char* url) {
    // Null is stored as an empty URL, so each call adds one entry and moves urlCount by one.
    urls.push_back(trimmed(url ? url : ""));
}

std::optional<std::string> SearchResultReference::getUrl(size_t i) const {
    return i < urls.size() ? std::optional<std::string>(urls[i]) : std::nullopt;
}

uint32_t SearchResultReference::contentLength() const {
    uint32_t n = 0;
    for (const auto& url : urls)
        n += textLength(url);
    return n;
}

void SearchResultReference::encodeContent(Buffer& out) const {
    for (const auto& url : urls)
        writeText(out, url);
}

bool SearchResultReference::readContent(Reader& in) {
    urls.clear();
    // The content has no count and no inner header, so the end of the element ends the list. An
    // element with no URLs is accepted.
    while (in.more()) {
        std::string url;
        if (!readString(in, &url))
            return false;
        // Trimmed as in addUrl, so a URL received with blanks around it is shorter when it is
        // encoded again.
        urls.push_back(trimmed(url));
    }
    return true;
}

void ExtendedRequest::setRequestValue(const unsigned char* bytes, uint32_t length) {
    requestValue = bytesOf(bytes, length);
}

uint32_t ExtendedRequest::contentLength() const {
    return textLength(requestName) + optionalBytesLength(requestValue);
}

void ExtendedRequest::encodeContent(Buffer& out) const {
    // The name is written even when empty, because readContent demands it; the value is written
    // only when set.
    writeText(out, requestName, 0x80);
    writeOptionalBytes(out, requestValue, 0x81);
}

bool ExtendedRequest::readContent(Reader& in) {
    requestValue.reset();
    if (!readString(in, &requestName, 0x80))
        return false;
    return !in.more() || readOptionalBytes(in, &requestValue, 0x81);
}

void ExtendedResponse::setResponse(const unsigned char* bytes, uint32_t length) {
    response = bytesOf(bytes, length);
}

uint32_t ExtendedResponse::contentLength() const {
    return LDAPResult::contentLength() + (responseName ? textLength(responseName) : 0) +
           optionalBytesLength(response);
}

void ExtendedResponse::encodeContent(Buffer& out) const {
    LDAPResult::encodeContent(out);
    // The name goes before the value, and readContent relies on this order: a name found after the
    // value would be left over and refused.
    if (responseName)
        writeText(out, responseName, 0x8A);
    writeOptionalBytes(out, response, 0x8B);
}

bool ExtendedResponse::readContent(Reader& in) {
    responseName.reset();
    response.reset();
    if (!LDAPResult::readContent(in))
        return false;
    // Tests the tag first because the name may be missing while the value is present.
    if (in.peekTag() == 0x8A && !(in.readText(&responseName, 0x8A) && responseName))
        return false;
    // Whatever is left must be the response value, so any other tag makes the read fail.
    return !in.more() || readOptionalBytes(in, &response, 0x8B);
}

std::unique_ptr<LDAPOperation> newOperationFor(int tag) {
    // Application tags are 0x40 plus the operation's number, plus 0x20 when the content is made of
    // elements: search, number 3, is 0x63. Unbind (0x42), delete (0x4A) and abandon (0x50) are
    // primitive and lack the 0x20. The tag must equal the one that the class's constructor sets,
    // or its read would refuse the element.
    switch (tag) {
    case 0x60:
        return std::make_unique<BindRequest>();
    case 0x61:
        return std::make_unique<BindResponse>();
    case 0x42:
        return std::make_unique<UnbindRequest>();
    case 0x63:
        return std::make_unique<SearchRequest>();
    case 0x64:
        return std::make_unique<SearchResultEntry>();
    case 0x65:
        return std::make_unique<SearchResultDone>();
    case 0x66:
        return std::make_unique<ModifyRequest>();
    case 0x67:
        return std::make_unique<ModifyResponse>();
    case 0x68:
        return std::make_unique<AddRequest>();
    case 0x69:
        return std::make_unique<AddResponse>();
    case 0x4A:
        return std::make_unique<DelRequest>();
    case 0x6B:
        return std::make_unique<DelResponse>();
    case 0x6C:
        return std::make_unique<ModifyDNRequest>();
    case 0x6D:
        return std::make_unique<ModifyDNResponse>();
    case 0x6E:
        return std::make_unique<CompareRequest>();
    case 0x6F:
        return std::make_unique<CompareResponse>();
    case 0x50:
        return std::make_unique<AbandonRequest>();
    case 0x73:
        return std::make_unique<SearchResultReference>();
    case 0x77:
        return std::make_unique<ExtendedRequest>();
    case 0x78:
        return std::make_unique<ExtendedResponse>();
    // The parameter is an int, so a negative result from peekTag ends up here too and is not
    // mistaken for a tag byte.
    default:
        return nullptr;
    }
}
