// LDAP search filters (RFC 2251 Filter, a CHOICE by tag byte) with their substring and
// extensible-match parts. Decoding takes the choice from the next tag and refuses filters nested
// deeper than maxDepth, so a hostile message cannot exhaust the stack.
#pragma once

#include "LDAPValues.h"

#include <memory>

// A substring match on one attribute: its type and an ordered list of pieces, each kept with the
// tag byte that tells its kind. The add calls append, so the order of the calls is the order of
// the list.
class SubstringFilter {
public:
    static constexpr unsigned char initial = 0x80;
    static constexpr unsigned char any = 0x81;
    static constexpr unsigned char final = 0x82;
    struct Substring {
        unsigned char choice;
        std::string text;
    };

    void setType(const char* text);
    std::optional<std::string> getType() const { return type; }
    void addInitial(const char* text) { add(initial, text); }
    void addAny(const char* text) { add(any, text); }
    void addFinal(const char* text) { add(final, text); }
    const std::vector<Substring>& getSubstrings() const { return substrings; }

    uint32_t encodedLength() const;
    void encode(Buffer& out, unsigned char tag = ldapCodec::tagSequence) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in, int tag = ldapCodec::tagSequence);

private:
    void add(unsigned char choice, const char* text);
    uint32_t listLength() const;
    uint32_t contentLength() const;
    std::optional<std::string> type;
    std::vector<Substring> substrings;
};

// The three texts are optional so that an absent part stays distinct from an empty one.
// dnAttributes has no such state: it starts at 0, which is false.
class MatchingRuleAssertion {
public:
    std::optional<std::string> matchingRule;
    std::optional<std::string> type;
    std::optional<std::string> matchValue;
    unsigned char dnAttributes = 0;

    uint32_t encodedLength() const;
    void encode(Buffer& out, unsigned char tag = ldapCodec::tagSequence) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in, int tag = ldapCodec::tagSequence);

private:
    uint32_t contentLength() const;
};

// One node of a filter tree, whose children sit by value in subFilters or behind negated. The
// parts are separate fields, so several can be set at once and choice alone names the one that is
// meant.
class LDAPFilter {
public:
    // A constructed context tag is 0x80 + 0x20 + the alternative's number, so equalityMatch,
    // number 3, is 0xA3. present holds bare text and no inner elements, so it lacks the 0x20: 0x80
    // + 7 = 0x87.
    static constexpr unsigned char andChoice = 0xA0;
    static constexpr unsigned char orChoice = 0xA1;
    static constexpr unsigned char notChoice = 0xA2;
    static constexpr unsigned char equalityMatch = 0xA3;
    static constexpr unsigned char substringsChoice = 0xA4;
    static constexpr unsigned char greaterOrEqual = 0xA5;
    static constexpr unsigned char lessOrEqual = 0xA6;
    static constexpr unsigned char present = 0x87;
    static constexpr unsigned char approxMatch = 0xA8;
    static constexpr unsigned char extensibleMatch = 0xA9;
    static constexpr int maxDepth = 32;

    LDAPFilter() = default;
    // negated is a unique_ptr, which cannot be copied, so the copy operations must be written out
    // for filters to be passed and stored by value, as addSubFilter does.
    LDAPFilter(const LDAPFilter& other);
    LDAPFilter& operator=(const LDAPFilter& other);
    // Declaring the copies and the destructor suppresses the implicit moves. Without these two, a
    // growing vector of filters would copy whole subtrees.
    LDAPFilter(LDAPFilter&&) = default;
    LDAPFilter& operator=(LDAPFilter&&) = default;
    ~LDAPFilter();

    // Setting a part leaves the choice alone: the caller sets both.
    void setChoice(unsigned char value) { choice = value; }
    unsigned char getChoice() const { return choice; }
    void setAssertion(const AttributeValueAssertion* value);
    std::optional<AttributeValueAssertion> getAssertion() const { return assertion; }
    void setNot(const LDAPFilter* filter);
    std::unique_ptr<LDAPFilter> getNot() const;
    void addSubFilter(const LDAPFilter& filter) { subFilters.push_back(filter); }
    const std::vector<LDAPFilter>& getSubFilters() const { return subFilters; }
    void setSubstrings(const SubstringFilter* value);
    std::optional<SubstringFilter> getSubstrings() const { return substrings; }
    void setPresentAttribute(const char* text);
    std::optional<std::string> getPresentAttribute() const { return presentAttribute; }
    void setExtensible(const MatchingRuleAssertion* value);
    std::optional<MatchingRuleAssertion> getExtensible() const { return extensible; }
    unsigned char hasExtensibleMatch() const { return extensible ? 255 : 0; }

    // The display form, e.g. "( cn = x)"; nullopt for an extensible match.
    std::optional<std::string> toText() const;

    // A filter whose choice is unset or unknown has length 0 and writes nothing.
    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    // The default depth marks an outermost filter. A call for a nested filter has to pass a
    // greater one, or maxDepth would never be reached.
    bool read(ldapCodec::Reader& in, int depth = 1);

private:
    uint32_t contentLength() const;
    bool known() const;

    // 255 is none of the tags above and marks a choice that has not been set.
    unsigned char choice = 255;
    // Held by pointer because a class cannot contain an optional of itself while it is still
    // incomplete.
    std::unique_ptr<LDAPFilter> negated;
    std::vector<LDAPFilter> subFilters;
    std::optional<AttributeValueAssertion> assertion;
    std::optional<SubstringFilter> substrings;
    std::optional<std::string> presentAttribute;
    std::optional<MatchingRuleAssertion> extensible;
};
