/*
 * Holds one RDNSequence and carries it between text, DER and memory. parse splits a text at
 * commas, looks each key up in parallel tables and builds a fresh sequence that replaces the held
 * one only on success. setRdnSequence and getRdnSequence clone, so ownership does not cross the
 * class border, while findFirst lends a pointer into the held sequence. Comparison and encoding
 * treat a missing sequence as an empty one.
 */
#include "Name.h"

#include "AttributeTypeAndValue.h"
#include "Buffer.h"
#include "pkiText.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

int countOf(const RDNSequence* sequence) {
    return sequence ? sequence->getCount() : 0;
}

// The pieces between commas, empty ones included.
std::vector<std::string> splitAtCommas(const char* text) {
    std::vector<std::string> pieces;
    std::string all(text);
    // The test is "<=" so that a text ending in a comma still yields its last, empty piece. "a,,b"
    // gives "a", "" and "b"; the last step sets from to 5, past the size of 4, and ends the loop.
    // An empty text gives one empty piece.
    for (size_t from = 0; from <= all.size();) {
        size_t comma = all.find(',', from);
        if (comma == std::string::npos)
            comma = all.size();
        pieces.push_back(all.substr(from, comma - from));
        from = comma + 1;
    }
    return pieces;
}

}  // namespace

Name::Name() = default;

Name::Name(const char* text, unsigned char defaultTag, const char* const* oidTable,
           const char* const* keyTable, int count) {
    parse(text, defaultTag, oidTable, keyTable, count);
}

Name::~Name() = default;

Name* Name::clone() const {
    auto* copy = new Name();
    copy->setRdnSequence(rdnSequence.get());
    return copy;
}

RDNSequence* Name::getRdnSequence() const {
    return rdnSequence ? rdnSequence->clone() : nullptr;
}

void Name::setRdnSequence(const RDNSequence* sequence) {
    rdnSequence.reset(sequence ? sequence->clone() : nullptr);
}

// ---- Names from text ----------------------------------------------------------------------------

unsigned char Name::parse(const char* text, unsigned char defaultTag, const char* const* oidTable,
                          const char* const* keyTable, int count) {
    if (!text)
        return 0;
    // Built on the side, so each early return below leaves the held RDNs as they were.
    std::unique_ptr<RDNSequence> sequence(new RDNSequence());
    for (std::string& piece : splitAtCommas(text)) {
        if (piece.empty())
            continue;
        // A piece of blanks only has no first other character: the search gives npos, the erase
        // empties the piece, and the missing "=" then fails the whole text. A piece that was empty
        // from the start is just skipped.
        piece.erase(0, piece.find_first_not_of("\t\n "));
        size_t equalsSign = piece.find('=');
        if (equalsSign == std::string::npos)
            return 0;
        std::string key = piece.substr(0, equalsSign);
        for (int row = 0; row < count; ++row) {
            if (equalsNoCase(keyTable[row], key.c_str())) {
                AttributeTypeAndValue ava;
                ava.setType(oidTable[row]);
                setValueForType(&ava, piece.c_str() + equalsSign + 1, defaultTag);
                sequence->adopt(new RelativeDistinguishedName(&ava));
                break;
            }
        }
    }
    // Unknown keys are no error by themselves. With only CN in the table, "CN=Ann,X=1" gives one
    // RDN and 255, while "X=1" alone ends here with 0.
    if (sequence->getCount() == 0)
        return 0;
    rdnSequence = std::move(sequence);
    return 255;
}

void Name::setValueForType(AttributeTypeAndValue* ava, const char* text, unsigned char defaultTag) {
    ava->setValueText(text, ava->stringTagFor(defaultTag));
}

char* Name::canonicalizeText(const char* text) {
    if (!text)
        return nullptr;
    std::string out;
    for (std::string& piece : splitAtCommas(text)) {
        // Blanks before a key are kept, unlike in parse, and only ASCII letters change: "cn=Ann,,
        // o=b" becomes "CN=Ann, O=b". Without a single pair the result is an empty text, not null.
        size_t equalsSign = piece.find('=');
        if (equalsSign == std::string::npos)
            continue;
        for (size_t i = 0; i < equalsSign; ++i)
            if (piece[i] >= 'a' && piece[i] <= 'z')
                piece[i] = char(piece[i] - ('a' - 'A'));
        out += (out.empty() ? "" : ",") + piece;
    }
    return newTextCopy(out.c_str());
}

// ---- Comparison and lookup ----------------------------------------------------------------------

unsigned char Name::equals(const Name* other) const {
    if (!other)
        return 0;
    const RDNSequence* theirs = other->rdnSequence.get();
    // With a sequence missing on either side, the names are equal only if neither has an RDN, so a
    // new Name equals one decoded from 30 00.
    if (!rdnSequence || !theirs)
        return countOf(rdnSequence.get()) == 0 && countOf(theirs) == 0 ? 255 : 0;
    return rdnSequence->equals(theirs);
}

unsigned char Name::matches(const Name* other) const {
    if (!other)
        return 0;
    const RDNSequence* theirs = other->rdnSequence.get();
    if (!rdnSequence || !theirs)
        return countOf(rdnSequence.get()) == 0 && countOf(theirs) == 0 ? 255 : 0;
    return rdnSequence->matches(theirs);
}

const AttributeTypeAndValue* Name::findFirst(const char* oidText) const {
    const AttributeTypeAndValue* found = nullptr;
    if (!oidText)
        return nullptr;
    // The walk cannot be stopped early, so the test of found keeps the first match from being
    // overwritten by later ones. The result points into this Name and is valid only while its
    // sequence is neither replaced nor changed.
    forEachAva([&](const AttributeTypeAndValue* ava) {
        std::unique_ptr<char[]> type(ava->getType());
        if (!found && type && std::strcmp(type.get(), oidText) == 0)
            found = ava;
    });
    return found;
}

AttributeTypeAndValue* Name::findAttribute(const char* oidText) const {
    const AttributeTypeAndValue* found = findFirst(oidText);
    return found ? found->clone() : nullptr;
}

Name* Name::reversed() const {
    auto* copy = new Name();
    if (rdnSequence) {
        copy->rdnSequence.reset(new RDNSequence());
        // The index drops before the body runs: a count of 3 visits 2, 1, 0, and a count of 0
        // visits nothing.
        for (int i = rdnSequence->getCount(); i-- > 0;)
            copy->rdnSequence->addCopy(rdnSequence->peekAt(i));
    }
    return copy;
}

void Name::normalize() {
    if (rdnSequence)
        rdnSequence->normalize();
}

// ---- DER ----------------------------------------------------------------------------------------

void Name::encode(Buffer* b) const {
    if (rdnSequence)
        rdnSequence->encode(b);
    else
        b->writeSequenceHeader(0);
}

uint32_t Name::encodedLength(Buffer* b) const {
    // Must choose the same branch as encode, since callers write enclosing headers from this
    // length.
    return rdnSequence ? rdnSequence->encodedLength(b) : b->sequenceEncodedLength(0);
}

int Name::decode(Buffer* b) {
    // The old RDNs go before reading starts, so a failed decode does not bring them back.
    rdnSequence.reset(new RDNSequence());
    return rdnSequence->decode(b);
}
