#include "ObjectIdentifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    int pieces = parseArcs(text, arcs);
    overflowed = pieces > maxArcs ? 255 : 0;
    arcCount = pieces > maxArcs ? maxArcs : pieces;
    return overflowed ? 0 : 1;
}

ObjectIdentifier* ObjectIdentifier::clone() const {
    return new ObjectIdentifier(*this);
}

char* ObjectIdentifier::toText() const {
    std::string text;
    if (arcCount == 0) {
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
    if (index < 0 || index >= maxArcs) {
        overflowed = 255;
        return 0;
    }
    arcs[index] = value;
    return 1;
}

int ObjectIdentifier::setArcCount(int n) {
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
    if (overflowed || !other || other->arcCount != arcCount)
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
    return std::memcmp(arcs, other->arcs, sizeof(uint32_t) * size_t(other->arcCount)) == 0 ? 255
                                                                                           : 0;
}

unsigned char ObjectIdentifier::startsWithText(const char* text) const {
    ObjectIdentifier parsed(text);
    return startsWith(&parsed);
}

void ObjectIdentifier::print() const {
    for (int i = 0; i < arcCount; ++i)
        std::printf(i ? ".%u" : "%u", arcs[i]);
}
