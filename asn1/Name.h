// X.501 Name: the holder of one RDNSequence, used for every issuer and subject. A Name without an
// RDNSequence behaves as one with an empty sequence (it encodes as 30 00).
//
// The text and XML writers take parallel tables of count rows: dotted OIDs and, per row, a key, a
// label or an element name (nameTables.h has the engine's tables). A row is found by the first
// OID that equals an attribute's dotted type exactly. Writers visit the attributes in RDN order
// and, within an RDN, in stored order; their texts are new 1024-byte areas (delete[] by the
// caller), cut at 1023 bytes on a UTF-8 character boundary. The "locale text" of an attribute is
// AttributeTypeAndValue::getValueText, or its "#hex" form when it has none.
#pragma once

#include "RDNSequence.h"

#include <cstdint>
#include <memory>
#include <string>

class AttributeTypeAndValue;
class Buffer;
class XmlDocument;

class Name {
public:
    static constexpr size_t textCapacity = 1024;

    Name();
    // A name built from "key=value" pairs as parse does; without a usable pair it has no RDNs.
    Name(const char* text, unsigned char defaultTag, const char* const* oidTable,
         const char* const* keyTable, int count);
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    ~Name();

    Name* clone() const;
    // Deep copy out (null when there is none) / deep copy in (null clears).
    RDNSequence* getRdnSequence() const;
    void setRdnSequence(const RDNSequence* sequence);
    const RDNSequence* peekRdnSequence() const { return rdnSequence.get(); }

    // Builds the RDNs from a text of pairs separated by ",": leading tabs, line feeds and spaces
    // of a pair are skipped, its key (untrimmed) ends at the first "=", the rest is the value.
    // Keys are looked up in the key table ignoring ASCII case; the first match gives the type of
    // its row, keys not in the table are skipped. Each pair becomes an RDN of one attribute, in
    // text order. A piece without "=" spoils the whole text. 255 when at least one pair was taken
    // (the old RDNs are replaced), else 0 (they stay).
    unsigned char parse(const char* text, unsigned char defaultTag, const char* const* oidTable,
                        const char* const* keyTable, int count);
    // Sets the attribute's value from text: PrintableString for countryName, serialNumber and
    // dnQualifier, IA5String for domainComponent and emailAddress, the default tag otherwise.
    static void setValueForType(AttributeTypeAndValue* ava, const char* text,
                                unsigned char defaultTag);
    // New text of the same "key=value" pairs with every key upper-cased, joined by ","; pieces
    // without "=" are left out.
    static char* canonicalizeText(const char* text);

    unsigned char equals(const Name* other) const;
    unsigned char matches(const Name* other) const;
    // A copy of the first attribute whose dotted type is exactly the text; null when none.
    AttributeTypeAndValue* findAttribute(const char* oidText) const;
    // A new Name with copies of the RDNs in reverse order.
    Name* reversed() const;
    void normalize();

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

    // ---- Text and XML forms ---------------------------------------------------------------------

    // "    <dotted type>: <locale text>\n" per attribute; the Utf8 form with the UTF-8 text.
    char* toText() const;
    char* toTextUtf8() const;
    // "\t<label>: <locale text>\n" per attribute, the dotted type standing for a missing label.
    char* toLabelledText(const char* const* oidTable, const char* const* labelTable,
                         int count) const;
    char* toLabelledTextUtf8(const char* const* oidTable, const char* const* labelTable,
                             int count) const;
    // "<key>=<locale text>" per attribute joined by ","; "??" stands for a missing key.
    char* toDnString(const char* const* oidTable, const char* const* keyTable, int count) const;
    char* toDnStringUtf8(const char* const* oidTable, const char* const* keyTable, int count) const;
    // New copy of the text of the first attribute of the dotted type; null when there is none or
    // it has no such text.
    char* getValueText(const char* oidText) const;
    char* getValueUtf8(const char* oidText) const;
    // Adds below the document's current node one text element per attribute, named by its row,
    // or an "oid" element with a "value" attribute holding the dotted type and the text.
    void toXml(const char* const* oidTable, const char* const* elementTable, int count,
               XmlDocument* document) const;
    // The same as markup text: "<%s>\n\t%s\n</%s>\n", or "<oid value = \"%s\">\n\t%s\n</oid>\n".
    char* toXmlText(const char* const* oidTable, const char* const* elementTable, int count) const;
    // Per attribute with a row: "       NAME=\"text\"\n\n" for the first of its row, then NAME1,
    // NAME2, ... for later ones; attributes without a row add nothing.
    char* toAttributeLines(const char* const* oidTable, const char* const* nameTable,
                           int count) const;

private:
    // Calls visit(ava) for every attribute in order.
    template <class Visit>
    void forEachAva(Visit visit) const {
        for (int i = 0; rdnSequence && i < rdnSequence->getCount(); ++i) {
            const RelativeDistinguishedName* rdn = rdnSequence->peekAt(i);
            for (int j = 0; j < rdn->getCount(); ++j)
                visit(rdn->peekAt(j));
        }
    }
    const AttributeTypeAndValue* findFirst(const char* oidText) const;
    // One line or piece per attribute: the row's entry (or the dotted type) and its text.
    std::string joinAvas(const char* const* oidTable, const char* const* entryTable, int count,
                         const char* format, const char* missingEntry, bool utf8) const;
    char* dnString(const char* const* oidTable, const char* const* keyTable, int count,
                   bool utf8) const;

    std::unique_ptr<RDNSequence> rdnSequence;
};
