/*
 * Converts object identifiers between dotted text, DER content octets and a fixed array of 32-bit
 * arcs. Reading text or octets refills the arcs and resets the overflow mark, while the arc
 * setters can only raise that mark. Octets the array cannot hold are kept whole in received, and
 * text output then works from them through Decimal, whose digits have no size limit. Each way of
 * changing the arcs first empties received, so kept octets never outlive the arcs they came with.
 */
#include "ObjectIdentifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A subidentifier of any size as decimal digits, least significant first.
class Decimal {
public:
    // Multiplies the number by 128 and adds the group, digit by digit. The carry stays at most
    // 127, since 9 * 128 + 127 = 1279. Holding 1 and shifting in 5 gives 133: digit 3, carry 13,
    // which is appended as 3 and 1.
    void shiftIn(unsigned group) {
        unsigned carry = group;
        for (unsigned char& digit : digits) {
            unsigned v = digit * 128u + carry;
            digit = (unsigned char)(v % 10);
            carry = v / 10;
        }
        for (; carry; carry /= 10)
            digits.push_back((unsigned char)(carry % 10));
    }
    // Takes away a value the number is known to exceed.
    void subtract(unsigned value) {
        unsigned borrow = 0;
        for (size_t i = 0; i < digits.size() && (value || borrow); ++i, value /= 10) {
            int d = int(digits[i]) - int(value % 10) - int(borrow);
            borrow = d < 0;
            digits[i] = (unsigned char)(d < 0 ? d + 10 : d);
        }
        // Drops leading zeros left by the borrow, so 100 less 80 prints as 20 and not 020, but
        // keeps one digit.
        while (digits.size() > 1 && digits.back() == 0)
            digits.pop_back();
    }
    std::string text() const {
        std::string out;
        for (size_t i = digits.size(); i-- > 0;)
            out += char('0' + digits[i]);
        // Shifting zero groups into an empty number adds no digits, so zero is held as no digits
        // at all.
        return out.empty() ? "0" : out;
    }

private:
    std::vector<unsigned char> digits;
};

// Reads the subidentifier at content[*i], whose last byte is known to have bit 8 clear, and moves
// past it. Gives whether it fits 64 bits (then value holds it); exact, when given, receives it
// whatever its size.
bool readSubidentifier(const unsigned char* content, size_t* i, uint64_t* value, Decimal* exact) {
    bool fits = true;
    unsigned char b;
    *value = 0;
    do {
        b = content[(*i)++];
        // Shifting by 7 loses nothing only while the top 7 of the 64 bits are clear. Once false,
        // fits stays false, yet the loop runs on so that the position ends after the whole
        // subidentifier.
        fits = fits && (*value >> 57) == 0;
        *value = *value << 7 | (b & 0x7F);
        if (exact)
            exact->shiftIn(b & 0x7F);
    } while (b & 0x80);
    return fits;
}

// The dotted text of well-formed content octets, every arc exact.
std::string exactText(const std::vector<unsigned char>& content) {
    std::string text;
    bool first = true;
    for (size_t i = 0; i < content.size(); first = false) {
        Decimal arc;
        uint64_t value;
        bool fits = readSubidentifier(content.data(), &i, &value, &arc);
        if (!first) {
            text += "." + arc.text();
        } else if (fits) {
            // The first subidentifier packs two arcs as 40 * first + second. The first is capped
            // at 2 because only under 2 may the second exceed 39: octets 88 37 give 1079, and 1079
            // / 40 is 26, capped to 2, leaving 999, so "2.999".
            uint64_t top = std::min<uint64_t>(value / 40, 2);
            text += std::to_string(top) + "." + std::to_string(value - 40 * top);
        } else {
            // A value too wide for 64 bits is far above 80, so the first arc can only be 2.
            arc.subtract(80);
            text += "2." + arc.text();
        }
    }
    return text;
}

// Splits dotted text into arcs (empty pieces skipped, each piece read like atol). Stores at most
// maxArcs arcs and returns the number of pieces found, which may be larger.
int parseArcs(const char* text, uint32_t* arcs) {
    int pieces = 0;
    if (!text)
        return 0;
    for (const char* p = text; *p;) {
        if (*p == '.') {
            ++p;
            continue;
        }
        // Pieces past the array are counted but not stored, which is how setText learns of the
        // overflow.
        if (pieces < ObjectIdentifier::maxArcs)
            arcs[pieces] = uint32_t(std::strtol(p, nullptr, 10));
        ++pieces;
        while (*p && *p != '.')
            ++p;
    }
    return pieces;
}

}  // namespace

ObjectIdentifier::ObjectIdentifier() : arcs{}, arcCount(0), overflowed(0) {}

ObjectIdentifier::ObjectIdentifier(const char* text) : ObjectIdentifier() {
    setText(text);
}

ObjectIdentifier::~ObjectIdentifier() = default;

int ObjectIdentifier::setText(const char* text) {
    received.clear();
    int pieces = parseArcs(text, arcs);
    overflowed = pieces > maxArcs ? 255 : 0;
    arcCount = pieces > maxArcs ? maxArcs : pieces;
    return overflowed ? 0 : 1;
}

ObjectIdentifier* ObjectIdentifier::clone() const {
    return new ObjectIdentifier(*this);
}

int ObjectIdentifier::setContent(const unsigned char* content, uint32_t n) {
    received.clear();
    overflowed = 0;
    arcCount = 0;
    if (n == 0) {
        arcs[0] = arcs[1] = 0;
        arcCount = 1;
        return 1;
    }
    // readSubidentifier has no bound of its own; a last byte with bit 8 clear guarantees that its
    // loop stops inside the content.
    if (!content || (content[n - 1] & 0x80))
        return 0;
    // Arcs are held up to the first that does not fit; whatever follows is only checked.
    bool holding = true;
    for (size_t i = 0; i < n;) {
        if (content[i] == 0x80)
            return 0;
        uint64_t value;
        bool fits = readSubidentifier(content, &i, &value, nullptr);
        if (!holding)
            continue;
        if (arcCount == 0) {
            // Octet 2A is 42, giving arcs 1 and 2. When the value does not fit 64 bits, the first
            // arc is still known to be 2 and is the only one held.
            uint64_t top = fits ? std::min<uint64_t>(value / 40, 2) : 2;
            arcs[arcCount++] = uint32_t(top);
            fits = fits && value - 40 * top <= UINT32_MAX;
            value -= 40 * top;
        }
        // Turns false at the first arc that is too wide or finds the array full, and never turns
        // true again, so the held arcs are an unbroken prefix.
        holding = fits && value <= UINT32_MAX && arcCount < maxArcs;
        if (holding)
            arcs[arcCount++] = uint32_t(value);
    }
    if (!holding) {
        received.assign(content, content + n);
        overflowed = 255;
    }
    return 1;
}

char* ObjectIdentifier::toText() const {
    std::string text;
    if (!received.empty()) {
        text = exactText(received);
    } else if (arcCount == 0) {
        text = "0.0.0.0.0.0.0.0";
    } else {
        // Up to 64 arcs of ten digits: sized by what is written, not by a fixed area.
        char arc[16];
        for (int i = 0; i < arcCount; ++i) {
            std::snprintf(arc, sizeof arc, i ? ".%u" : "%u", arcs[i]);
            text += arc;
        }
    }
    auto* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

uint32_t ObjectIdentifier::getArc(int index) const {
    return index >= 0 && index < maxArcs ? arcs[index] : 0;
}

int ObjectIdentifier::setArc(int index, uint32_t value) {
    received.clear();
    if (index < 0 || index >= maxArcs) {
        // Neither arc setter clears this mark; only setText and setContent do, so the identifier
        // stays unequal to others until it is refilled.
        overflowed = 255;
        return 0;
    }
    arcs[index] = value;
    return 1;
}

int ObjectIdentifier::setArcCount(int n) {
    received.clear();
    if (n > maxArcs) {
        arcCount = maxArcs;
        overflowed = 255;
        return 0;
    }
    if (n < 0) {
        arcCount = 0;
        return 0;
    }
    arcCount = n;
    return 1;
}

unsigned char ObjectIdentifier::equals(const ObjectIdentifier* other) const {
    if (overflowed || !other || other->overflowed || other->arcCount != arcCount)
        return 0;
    return std::memcmp(arcs, other->arcs, sizeof(uint32_t) * size_t(arcCount)) == 0 ? 255 : 0;
}

unsigned char ObjectIdentifier::equalsText(const char* text) const {
    if (overflowed)
        return 0;
    ObjectIdentifier parsed(text);
    return parsed.arcCount == arcCount &&
                   std::memcmp(arcs, parsed.arcs, sizeof(uint32_t) * size_t(arcCount)) == 0
               ? 255
               : 0;
}

unsigned char ObjectIdentifier::startsWith(const ObjectIdentifier* other) const {
    if (!other || other->arcCount > arcCount)
        return 0;
    // The overflow mark of this identifier is not consulted, so a prefix test still works on the
    // arcs held: 2.25 followed by a 128-bit arc holds 2 and 25, and starts with "2.25".
    return std::memcmp(arcs, other->arcs, sizeof(uint32_t) * size_t(other->arcCount)) == 0 ? 255
                                                                                           : 0;
}

unsigned char ObjectIdentifier::startsWithText(const char* text) const {
    ObjectIdentifier parsed(text);
    return startsWith(&parsed);
}

void ObjectIdentifier::print() const {
    if (!received.empty()) {
        std::unique_ptr<char[]> text(toText());
        std::fputs(text.get(), stdout);
        return;
    }
    // Without arcs nothing is printed, unlike the row of zeros from toText.
    for (int i = 0; i < arcCount; ++i)
        std::printf(i ? ".%u" : "%u", arcs[i]);
}
