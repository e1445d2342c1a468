// An ASN.1 OBJECT IDENTIFIER held as up to 64 unsigned 32-bit arcs. The DER form is written and
// read by Buffer (writeObjectIdentifier, readObjectIdentifier).
//
// A received identifier that the arcs cannot hold (an arc wider than 32 bits, as in the 128-bit
// arcs under 2.25, or more than 64 arcs) keeps its content octets as they came: it is written back
// unchanged, its dotted text shows every arc exactly, it holds only the arcs before the first wide
// one, and it is overflowed, so it equals no identifier: a wide arc never passes for a known one.
#pragma once

#include <cstdint>
#include <vector>

class ObjectIdentifier {
public:
    static constexpr int maxArcs = 64;

    // No arcs.
    ObjectIdentifier();
    // Arcs parsed from dotted text ("1.2.840.113549"): pieces between dots, empty ones skipped,
    // each read like atol. More than 64 pieces keep the first 64 and mark the identifier
    // overflowed; an overflowed identifier compares unequal to everything.
    explicit ObjectIdentifier(const char* text);
    ~ObjectIdentifier();

    // As the text constructor on this object (clearing the overflow mark); 1, or 0 when the text
    // had more than 64 arcs.
    int setText(const char* text);
    // A new copy; the caller deletes it.
    ObjectIdentifier* clone() const;
    // New dotted text (delete[] by the caller); "0.0.0.0.0.0.0.0" for an identifier without arcs.
    char* toText() const;

    // Fills the identifier from the content octets of its DER form, as described above; 0 when
    // they are malformed (a subidentifier led by 0x80 or cut off by the end). No octets give the
    // arcs 0.0 and an arc count of 1.
    int setContent(const unsigned char* content, uint32_t n);
    // The content octets kept for an identifier the arcs cannot hold; null for any other.
    const unsigned char* peekReceivedContent() const {
        return received.empty() ? nullptr : received.data();
    }
    uint32_t getReceivedContentLength() const { return uint32_t(received.size()); }

    // The arc at index (0 outside 0..63).
    uint32_t getArc(int index) const;
    // 1; an index outside 0..63 changes nothing, marks the identifier overflowed and gives 0. The
    // arc setters drop kept content octets.
    int setArc(int index, uint32_t value);
    int getArcCount() const { return arcCount; }
    // 1; above 64 stores 64, marks the identifier overflowed and gives 0; below 0 stores 0 and
    // gives 0.
    int setArcCount(int n);

    // 255 when neither identifier is overflowed and both hold the same arcs, else 0.
    unsigned char equals(const ObjectIdentifier* other) const;
    // 255 when this identifier is not overflowed and holds the arcs of the text (at most 64 read).
    unsigned char equalsText(const char* text) const;
    // 255 when other's arcs are the first arcs of this identifier.
    unsigned char startsWith(const ObjectIdentifier* other) const;
    // As startsWith with the arcs of the text; an empty text matches every identifier.
    unsigned char startsWithText(const char* text) const;
    // Writes the dotted arcs to standard output, without a newline.
    void print() const;

private:
    uint32_t arcs[maxArcs];
    int32_t arcCount;
    unsigned char overflowed;
    std::vector<unsigned char> received;
};
