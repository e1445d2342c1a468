/*
 * Turns LDAP search filters into BER, back from BER, and into a text for display. An LDAPFilter is
 * a tree: choice is both the kind of filter and its BER tag, and it decides which of the other
 * members counts. Encoding writes each header before its content, so every encode relies on a
 * contentLength that must count exactly the bytes written after it. Decoding runs through nested
 * Readers, where open enters an element and close leaves it, and recurses for and, or and not.
 */
#include "LDAPFilter.h"

#include "Buffer.h"

using namespace ldapCodec;

namespace {

std::optional<std::string> textOf(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

uint32_t rawTextLength(const std::string& text) {
    return elementLength(uint32_t(text.size()));
}

}  // namespace

// ---- SubstringFilter --------------------------------------------------------------------------

void SubstringFilter::setType(const char* text) {
    type = textOf(text);
}

// The order of the calls is the order of the pieces on the wire; a null text is kept as an empty
// piece.
void SubstringFilter::add(unsigned char choice, const char* text) {
    substrings.push_back({choice, text ? text : ""});
}

// Gives the content of the inner sequence only. For the type "cn" and the one piece "ab" it is 4,
// the whole content is 4 + 6 = 10 and encodedLength is 12.
uint32_t SubstringFilter::listLength() const {
    uint32_t n = 0;
    for (const auto& s : substrings)
        n += rawTextLength(s.text);
    return n;
}

uint32_t SubstringFilter::contentLength() const {
    return textLength(type) + elementLength(listLength());
}

uint32_t SubstringFilter::encodedLength() const {
    return elementLength(contentLength());
}

void SubstringFilter::encode(Buffer& out, unsigned char tag) const {
    writeHeader(out, tag, contentLength());
    writeText(out, type);
    writeHeader(out, tagSequence, listLength());
    for (const auto& s : substrings)
        writeText(out, s.text, s.choice);
}

int SubstringFilter::decode(Buffer& in) {
    Reader reader(in);
    return read(reader) ? 1 : 0;
}

bool SubstringFilter::read(Reader& in, int tag) {
    substrings.clear();
    // Three levels are open at once: in stands at the filter, content inside it, and list inside
    // the sequence of pieces. They are closed from the innermost outwards.
    Reader content(in), list(in);
    if (!in.open(tag, &content) || !content.readText(&type) || !content.open(tagSequence, &list))
        return false;
    while (list.more()) {
        const int choice = list.peekTag();
        std::optional<std::string> text;
        // Only the tags from initial to final may stand in the list, and a piece that yields no
        // text is refused as well.
        if (choice < initial || choice > final || !list.readText(&text, uint8_t(choice)) || !text)
            return false;
        substrings.push_back({uint8_t(choice), *text});
    }
    return content.close(list) && in.close(content);
}

// ---- MatchingRuleAssertion --------------------------------------------------------------------

uint32_t MatchingRuleAssertion::contentLength() const {
    return (matchingRule ? textLength(matchingRule) : 0) + (type ? textLength(type) : 0) +
           textLength(matchValue) + (dnAttributes ? byteLength : 0);
}

uint32_t MatchingRuleAssertion::encodedLength() const {
    return elementLength(contentLength());
}

void MatchingRuleAssertion::encode(Buffer& out, unsigned char tag) const {
    writeHeader(out, tag, contentLength());
    if (matchingRule)
        writeText(out, matchingRule, 0x81);
    if (type)
        writeText(out, type, 0x82);
    writeText(out, matchValue, 0x83);
    // A false flag is left out, and read takes an absent one as 0. BER writes true as 0xFF.
    if (dnAttributes)
        writeByte(out, 0xFF, 0x84);
}

int MatchingRuleAssertion::decode(Buffer& in) {
    Reader reader(in);
    return read(reader) ? 1 : 0;
}

bool MatchingRuleAssertion::read(Reader& in, int tag) {
    // The optional parts are reset first, because the reads below skip those that are absent and
    // would leave old values in place.
    matchingRule.reset();
    type.reset();
    dnAttributes = 0;
    Reader content(in);
    if (!in.open(tag, &content))
        return false;
    // The rule and the type may each be missing, so the next tag is looked at before anything is
    // consumed. The order is fixed: rule, type, value, flag.
    if (content.peekTag() == 0x81 && !content.readText(&matchingRule, 0x81))
        return false;
    if (content.peekTag() == 0x82 && !content.readText(&type, 0x82))
        return false;
    const int valueTag = content.peekTag();
    if (valueTag < 0 || !content.readText(&matchValue, uint8_t(valueTag)))
        return false;
    if (content.more() && !content.readByte(&dnAttributes, 0x84))
        return false;
    return in.close(content);
}

// ---- LDAPFilter -------------------------------------------------------------------------------

LDAPFilter::LDAPFilter(const LDAPFilter& other)
    : choice(other.choice),
      negated(other.negated ? std::make_unique<LDAPFilter>(*other.negated) : nullptr),
      subFilters(other.subFilters),
      assertion(other.assertion),
      substrings(other.substrings),
      presentAttribute(other.presentAttribute),
      extensible(other.extensible) {}

// The copy is finished before the old tree is dropped, so a filter can be assigned from one of its
// own subfilters. The temporary must reach a move assignment; with the copy assignment alone this
// line would call itself.
LDAPFilter& LDAPFilter::operator=(const LDAPFilter& other) {
    if (this != &other)
        *this = LDAPFilter(other);
    return *this;
}

LDAPFilter::~LDAPFilter() = default;

void LDAPFilter::setAssertion(const AttributeValueAssertion* value) {
    assertion = value ? std::optional<AttributeValueAssertion>(*value) : std::nullopt;
}

// Takes a deep copy: the caller keeps its filter, and later changes to it do not reach this one.
void LDAPFilter::setNot(const LDAPFilter* filter) {
    negated = filter ? std::make_unique<LDAPFilter>(*filter) : nullptr;
}

// Hands out a deep copy as well, so changing the result leaves this tree as it was.
std::unique_ptr<LDAPFilter> LDAPFilter::getNot() const {
    return negated ? std::make_unique<LDAPFilter>(*negated) : nullptr;
}

void LDAPFilter::setSubstrings(const SubstringFilter* value) {
    substrings = value ? std::optional<SubstringFilter>(*value) : std::nullopt;
}

void LDAPFilter::setPresentAttribute(const char* text) {
    presentAttribute = textOf(text);
}

void LDAPFilter::setExtensible(const MatchingRuleAssertion* value) {
    extensible = value ? std::optional<MatchingRuleAssertion>(*value) : std::nullopt;
}

// Guards encodedLength and encode alike: for any other choice the length is 0 and nothing is
// written, which keeps the two in agreement inside an enclosing filter.
bool LDAPFilter::known() const {
    return (choice >= andChoice && choice <= lessOrEqual) || choice == present ||
           choice == approxMatch || choice == extensibleMatch;
}

// Serves and, or and not. After a decode either negated or subFilters is filled, never both. The
// lengths of the whole subtree are worked out again on each call.
uint32_t LDAPFilter::contentLength() const {
    uint32_t n = 0;
    if (choice == notChoice && negated)
        n = negated->encodedLength();
    for (const auto& f : subFilters)
        n += f.encodedLength();
    return n;
}

namespace {

// One shared object that outlives the call, so toText can hold a reference to it when no assertion
// was set.
const AttributeValueAssertion& emptyAssertion() {
    static const AttributeValueAssertion none;
    return none;
}

}  // namespace

// A choice whose member was never set is measured as an empty one, just as encode writes it. A
// present filter is a bare text element: "cn" takes 4 bytes.
uint32_t LDAPFilter::encodedLength() const {
    if (!known())
        return 0;
    switch (choice) {
    case andChoice:
    case orChoice:
    case notChoice:
        return elementLength(contentLength());
    case present:
        return textLength(presentAttribute.value_or(""));
    case substringsChoice:
        return substrings ? substrings->encodedLength() : SubstringFilter().encodedLength();
    case extensibleMatch:
        return extensible ? extensible->encodedLength() : MatchingRuleAssertion().encodedLength();
    default:
        return assertion ? assertion->encodedLength() : emptyAssertion().encodedLength();
    }
}

void LDAPFilter::encode(Buffer& out) const {
    if (!known())
        return;
    switch (choice) {
    case andChoice:
    case orChoice:
        writeHeader(out, choice, contentLength());
        for (const auto& f : subFilters)
            f.encode(out);
        return;
    case notChoice:
        writeHeader(out, choice, contentLength());
        if (negated)
            negated->encode(out);
        return;
    case present:
        writeText(out, presentAttribute.value_or(""), present);
        return;
    case substringsChoice:
        (substrings ? *substrings : SubstringFilter()).encode(out, choice);
        return;
    case extensibleMatch:
        (extensible ? *extensible : MatchingRuleAssertion()).encode(out, choice);
        return;
    default:
        (assertion ? *assertion : emptyAssertion()).encode(out, choice);
    }
}

int LDAPFilter::decode(Buffer& in) {
    Reader reader(in);
    return read(reader) ? 1 : 0;
}

// Recurses once per level of nesting. After a false result the filter may be partly filled, so its
// content counts only when true came back.
bool LDAPFilter::read(Reader& in, int depth) {
    *this = LDAPFilter();
    const int tag = in.peekTag();
    // The depth is checked before going further down, so deeply nested input cannot exhaust the
    // stack.
    if (tag < 0 || depth > maxDepth)
        return false;
    choice = uint8_t(tag);
    switch (choice) {
    case present:
        presentAttribute.emplace();
        // The member is created first and checked again afterwards, so an element that yields no
        // text is refused.
        return in.readText(&presentAttribute, present) && presentAttribute;
    case andChoice:
    case orChoice:
    case notChoice: {
        Reader content(in);
        if (!in.open(choice, &content))
            return false;
        if (choice == notChoice) {
            negated = std::make_unique<LDAPFilter>();
            if (!negated->read(content, depth + 1))
                return false;
        }
        // A not holds the one filter read above and skips this loop. An and or an or takes filters
        // until its content ends, and may hold none.
        while (choice != notChoice && content.more()) {
            subFilters.emplace_back();
            if (!subFilters.back().read(content, depth + 1))
                return false;
        }
        return in.close(content);
    }
    case substringsChoice:
        substrings.emplace();
        return substrings->read(in, choice);
    case extensibleMatch:
        extensible.emplace();
        return extensible->read(in, choice);
    case equalityMatch:
    case greaterOrEqual:
    case lessOrEqual:
    case approxMatch:
        assertion.emplace();
        return assertion->read(in, choice);
    default:
        return false;
    }
}

// ---- Display form -----------------------------------------------------------------------------

namespace {

// A blank follows each item, so "a" and "b" give "( a b )" and an empty list gives "( )".
std::string listText(const std::vector<std::string>& items) {
    std::string text = "( ";
    for (const auto& item : items)
        text += item + " ";
    return text + ")";
}

const char* operatorText(unsigned char choice) {
    switch (choice) {
    case LDAPFilter::greaterOrEqual:
        return " >= ";
    case LDAPFilter::lessOrEqual:
        return " <= ";
    case LDAPFilter::approxMatch:
        return " ~= ";
    default:
        return " = ";
    }
}

}  // namespace

// Meant for display: pieces are joined without escaping and missing parts show as empty text. The
// result is nullopt only for a choice outside the cases below.
std::optional<std::string> LDAPFilter::toText() const {
    switch (choice) {
    case present:
        return "( " + presentAttribute.value_or("") + "=* )";
    case andChoice:
    case orChoice: {
        std::vector<std::string> items;
        for (const auto& f : subFilters)
            items.push_back(f.toText().value_or(""));
        // With the present filters "cn" and "o" an and gives "( &( ( cn=* ) ( o=* ) ))".
        return std::string(choice == andChoice ? "( &" : "( |") + listText(items) + ")";
    }
    case notChoice:
        return "( !" + (negated ? negated->toText().value_or("") : std::string()) + ")";
    case substringsChoice: {
        std::vector<std::string> items;
        // Only a middle piece gets asterisks: an initial "ab" and a middle "c" for the type "cn"
        // give "( cn = ( ab * c * ))".
        if (substrings)
            for (const auto& s : substrings->getSubstrings())
                items.push_back(s.choice == SubstringFilter::any ? "* " + s.text + " *" : s.text);
        const std::string type = substrings ? substrings->getType().value_or("") : "";
        return "( " + type + " = " + listText(items) + ")";
    }
    case equalityMatch:
    case greaterOrEqual:
    case lessOrEqual:
    case approxMatch: {
        // The reference avoids copying the assertion; both sources live longer than this block.
        const AttributeValueAssertion& a = assertion ? *assertion : emptyAssertion();
        return "( " + a.getAttributeDesc().value_or("") + operatorText(choice) + a.getValueText() +
               ")";
    }
    default:
        return std::nullopt;
    }
}
