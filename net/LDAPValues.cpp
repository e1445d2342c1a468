/*
 * Holds attribute values, value sets, description lists, attributes and assertions in memory and
 * converts them to and from their BER form. Encoding walks the tree twice: the length methods add
 * up what the children will occupy, then encode writes a header with that sum and lets the
 * children append their bytes, so a length method and its encode must change together. Decoding
 * runs the other way: a read opens a nested Reader on the element's content, fills the members
 * from it in wire order and closes it.
 */
#include "LDAPValues.h"

#include "Buffer.h"

#include <strings.h>

#include <cstring>

using namespace ldapCodec;

namespace {

constexpr const char* binarySuffix = ";binary";

// The marker counts wherever it stands, so "cn;binary;x" matches too; the search is
// case-sensitive, and an absent text gives false.
bool holdsBinary(const std::optional<std::string>& text) {
    return text && text->find(binarySuffix) != std::string::npos;
}

// Keeps null and "" apart: null becomes an absent field, "" a present one of length zero.
std::optional<std::string> textOf(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

// ---- LDAPAttributeValue -----------------------------------------------------------------------

void LDAPAttributeValue::setText(const char* text) {
    // Clearing first means a null text leaves the value empty instead of keeping the old bytes.
    // The terminating zero is not stored.
    value.clear();
    if (text)
        value.assign(text, text + std::strlen(text));
}

void LDAPAttributeValue::setBytes(const unsigned char* bytes, uint32_t length) {
    // A null pointer empties the value whatever the length says; zero bytes inside the data are
    // kept.
    value.clear();
    if (bytes)
        value.assign(bytes, bytes + length);
}

std::optional<LdapBytes> LDAPAttributeValue::getBytes() const {
    // A value set to zero bytes and one never set look the same to the caller here.
    if (value.empty())
        return std::nullopt;
    return value;
}

uint32_t LDAPAttributeValue::encodedLength() const {
    return bytesLength(value);
}

void LDAPAttributeValue::encode(Buffer& out) const {
    writeBytes(out, value);
}

int LDAPAttributeValue::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool LDAPAttributeValue::read(Reader& in) {
    return in.readBytes(&value);
}

// ---- AttributeValueSet ------------------------------------------------------------------------

std::optional<LDAPAttributeValue> AttributeValueSet::getCopy(size_t i) const {
    if (i >= values.size())
        return std::nullopt;
    return values[i];
}

uint32_t AttributeValueSet::contentLength() const {
    // Sums whole elements, headers included: the values "a" and "bc" take 3 + 4 = 7 bytes.
    uint32_t n = 0;
    for (const auto& v : values)
        n += v.encodedLength();
    return n;
}

uint32_t AttributeValueSet::encodedLength() const {
    // Adds the set's own tag and length bytes: 7 bytes of content make an element of 9.
    return elementLength(contentLength());
}

void AttributeValueSet::encode(Buffer& out) const {
    writeHeader(out, tagSet, contentLength());
    for (const auto& v : values)
        v.encode(out);
}

int AttributeValueSet::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool AttributeValueSet::read(Reader& in) {
    values.clear();
    Reader content(in);
    if (!in.open(tagSet, &content))
        return false;
    while (content.more()) {
        // The value is added before it is read, so a failed read leaves a partly filled set; use
        // the contents only when the result is true.
        values.emplace_back();
        if (!values.back().read(content))
            return false;
    }
    return in.close(content);
}

// ---- AttributeDescriptionList -----------------------------------------------------------------

void AttributeDescriptionList::addCopy(const char* text) {
    // A null text adds no slot, unlike a removed entry, which keeps one.
    if (text)
        entries.emplace_back(text);
}

void AttributeDescriptionList::addWithBinary(const char* text) {
    if (text)
        entries.emplace_back(std::string(text) + binarySuffix);
}

unsigned char AttributeDescriptionList::hasBinary(size_t i) const {
    // True is 255, not 1, so callers should test against zero. An index past the end and a removed
    // entry both give 0.
    return i < entries.size() && holdsBinary(entries[i]) ? 255 : 0;
}

std::optional<std::string> AttributeDescriptionList::get(size_t i) const {
    return i < entries.size() ? entries[i] : std::nullopt;
}

std::optional<std::string> AttributeDescriptionList::getWithoutBinary(size_t i) const {
    auto entry = get(i);
    // Without the marker, find gives npos, which erase would reject with an exception; min turns
    // it into the size, where erasing removes nothing. In "cn;binary" the marker is at 2, leaving
    // "cn". Anything after the marker goes as well, and only the copy from get changes.
    if (entry)
        entry->erase(std::min(entry->find(binarySuffix), entry->size()));
    return entry;
}

unsigned char AttributeDescriptionList::contains(const char* text) const {
    if (!text)
        return 0;
    // Whole descriptions are compared, so "CN" finds "cn" but "cn" does not find "cn;binary".
    // Removed slots are skipped.
    for (const auto& entry : entries)
        if (entry && strcasecmp(entry->c_str(), text) == 0)
            return 255;
    return 0;
}

void AttributeDescriptionList::remove(size_t i) {
    // Only the text is dropped; erasing the slot would shift the indices of later entries and
    // change count().
    if (i < entries.size())
        entries[i].reset();
}

uint32_t AttributeDescriptionList::contentLength() const {
    // Removed slots must be counted because encode writes them too: "cn" and one removed entry
    // give 4 + 2 = 6.
    uint32_t n = 0;
    for (const auto& entry : entries)
        n += textLength(entry);
    return n;
}

uint32_t AttributeDescriptionList::encodedLength() const {
    return elementLength(contentLength());
}

void AttributeDescriptionList::encode(Buffer& out) const {
    writeHeader(out, tagSequence, contentLength());
    for (const auto& entry : entries)
        writeText(out, entry);
}

int AttributeDescriptionList::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool AttributeDescriptionList::read(Reader& in) {
    entries.clear();
    Reader content(in);
    if (!in.open(tagSequence, &content))
        return false;
    while (content.more()) {
        // The new slot starts absent, and a NULL element leaves it so; a removed entry therefore
        // survives encoding and decoding at its index.
        entries.emplace_back();
        if (!content.readText(&entries.back()))
            return false;
    }
    return in.close(content);
}

// ---- PartialAttribute -------------------------------------------------------------------------

void PartialAttribute::setType(const char* text) {
    type = textOf(text);
}

unsigned char PartialAttribute::hasBinary() const {
    return holdsBinary(type) ? 255 : 0;
}

void PartialAttribute::setVals(const AttributeValueSet* values) {
    // The set is copied, so later changes to the caller's set do not show here. Null makes it
    // absent, which is still encoded, as an empty set.
    if (values)
        vals = *values;
    else
        vals.reset();
}

void PartialAttribute::addValue(const char* text) {
    // The set comes into being with the first value. A null text still adds a value, an empty one.
    if (!vals)
        vals.emplace();
    vals->addText(text);
}

void PartialAttribute::addValueBytes(const unsigned char* bytes, uint32_t length) {
    if (!vals)
        vals.emplace();
    vals->addBytes(bytes, length);
}

uint32_t PartialAttribute::contentLength() const {
    // An absent set counts as an empty one, 2 bytes, to match encode. Type "cn" with the value "A"
    // gives 4 + 5 = 9 bytes of content, hence 11 for the whole element.
    return textLength(type) + (vals ? vals->encodedLength() : AttributeValueSet().encodedLength());
}

uint32_t PartialAttribute::encodedLength() const {
    return elementLength(contentLength());
}

void PartialAttribute::encode(Buffer& out) const {
    writeHeader(out, tagSequence, contentLength());
    writeText(out, type);
    if (vals)
        vals->encode(out);
    else
        AttributeValueSet().encode(out);
}

int PartialAttribute::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool PartialAttribute::read(Reader& in) {
    // The set must exist before vals->read below; it also means that an attribute read with no
    // values has an empty set, not an absent one.
    vals.emplace();
    Reader content(in);
    // The && chain follows the wire order and stops at the first failure, so fields after that
    // point are not read.
    return in.open(tagSequence, &content) && content.readText(&type) && vals->read(content) &&
           in.close(content);
}

// ---- PartialAttributeList ---------------------------------------------------------------------

std::optional<PartialAttribute> PartialAttributeList::getCopy(size_t i) const {
    if (i >= attributes.size())
        return std::nullopt;
    return attributes[i];
}

PartialAttribute& PartialAttributeList::attributeOf(const char* type) {
    // Two absent types compare equal, so a null type finds the first attribute without one. The
    // returned reference holds only until the vector next grows, so use it at once.
    for (auto& attribute : attributes)
        if (attribute.getType() == textOf(type))
            return attribute;
    attributes.emplace_back();
    attributes.back().setType(type);
    return attributes.back();
}

void PartialAttributeList::addValue(const char* type, const char* text) {
    attributeOf(type).addValue(text);
}

void PartialAttributeList::addValueBytes(const char* type, const unsigned char* bytes,
                                         uint32_t length) {
    attributeOf(type).addValueBytes(bytes, length);
}

uint32_t PartialAttributeList::contentLength() const {
    // Each attribute brings its own header, so the 11-byte attribute "cn" with "A" adds 11 here,
    // not 9.
    uint32_t n = 0;
    for (const auto& attribute : attributes)
        n += attribute.encodedLength();
    return n;
}

uint32_t PartialAttributeList::encodedLength() const {
    return elementLength(contentLength());
}

void PartialAttributeList::encode(Buffer& out) const {
    writeHeader(out, tagSequence, contentLength());
    for (const auto& attribute : attributes)
        attribute.encode(out);
}

int PartialAttributeList::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool PartialAttributeList::read(Reader& in) {
    // Old attributes go before the header is checked, so even a wrong tag leaves the list empty.
    attributes.clear();
    Reader content(in);
    if (!in.open(tagSequence, &content))
        return false;
    while (content.more()) {
        attributes.emplace_back();
        if (!attributes.back().read(content))
            return false;
    }
    return in.close(content);
}

// ---- AttributeValueAssertion ------------------------------------------------------------------

void AttributeValueAssertion::setAttributeDesc(const char* text) {
    description = textOf(text);
}

void AttributeValueAssertion::setAttributeDescBinary(const char* text) {
    // Null clears the description; without the test the suffix would be appended to a null
    // pointer.
    description =
        text ? std::optional<std::string>(std::string(text) + binarySuffix) : std::nullopt;
}

unsigned char AttributeValueAssertion::hasBinary() const {
    return holdsBinary(description) ? 255 : 0;
}

void AttributeValueAssertion::setAssertionValue(const char* text) {
    value.clear();
    if (text)
        value.assign(text, text + std::strlen(text));
}

void AttributeValueAssertion::setAssertionValue(const unsigned char* bytes, uint32_t length) {
    value.clear();
    if (bytes)
        value.assign(bytes, bytes + length);
}

std::optional<LdapBytes> AttributeValueAssertion::getValue() const {
    // An empty assertion value is reported as absent, while getValueText gives an empty string for
    // it.
    if (value.empty())
        return std::nullopt;
    return value;
}

uint32_t AttributeValueAssertion::contentLength() const {
    return textLength(description) + bytesLength(value);
}

uint32_t AttributeValueAssertion::encodedLength() const {
    return elementLength(contentLength());
}

void AttributeValueAssertion::encode(Buffer& out, unsigned char tag) const {
    // The tag is a single byte whichever one is passed, so encodedLength holds for each of them
    // without knowing it.
    writeHeader(out, tag, contentLength());
    writeText(out, description);
    writeBytes(out, value);
}

int AttributeValueAssertion::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool AttributeValueAssertion::read(Reader& in, int tag) {
    // The tag must be the one the element was encoded with; if open fails, the description and
    // value keep their former contents.
    Reader content(in);
    return in.open(tag, &content) && content.readText(&description) && content.readBytes(&value) &&
           in.close(content);
}
