// The owning list behind every SEQUENCE OF and SET OF of the PKI types. A typed list derives from
// PkiList<itself, element, list tag> and gets the list operations and the codec; it adds what its
// type needs. Elements are deep copies owned by the list and kept in list order; a SET OF is
// written in that order, never sorted. The slot array grows geometrically, so decoding a list of
// hundreds of thousands of entries (a large CRL) stays linear.
//
// T has clone(), encode(Buffer*) const, encodedLength(Buffer*) const and decode(Buffer*).
#pragma once

#include "Buffer.h"
#include "derElement.h"
#include "derSpan.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

template <class List, class T, unsigned char listTag>
class PkiList {
public:
    PkiList(const PkiList&) = delete;
    PkiList& operator=(const PkiList&) = delete;

    List* clone() const {
        auto* copy = new List();
        copy->items.reserve(items.size());
        for (const auto& element : items)
            copy->items.emplace_back(element->clone());
        return copy;
    }
    // Appends a deep copy; null adds nothing.
    void addCopy(const T* element) {
        if (element)
            items.emplace_back(element->clone());
    }
    // A deep copy of element i (delete by the caller), null when out of range.
    T* getCopy(int i) const {
        const T* element = peekAt(i);
        return element ? element->clone() : nullptr;
    }
    // Element i itself, still owned by the list; null when out of range.
    const T* peekAt(int i) const { return inRange(i) ? items[size_t(i)].get() : nullptr; }
    T* peekAt(int i) { return inRange(i) ? items[size_t(i)].get() : nullptr; }
    int getCount() const { return int(items.size()); }

    uint32_t encodedLength(Buffer* b) const {
        uint32_t n = contentLength(b);
        return b->headerLength(listTag, n) + n;
    }
    void encode(Buffer* b) const { encodeTagged(listTag, b); }
    // The same content under another tag octet.
    void encodeTagged(unsigned char tag, Buffer* b) const {
        b->writeHeader(tag, contentLength(b));
        for (const auto& element : items)
            element->encode(b);
    }

protected:
    static constexpr unsigned char anyTag = 0;

    PkiList() = default;
    explicit PkiList(const T* element) { addCopy(element); }
    ~PkiList() = default;

    void adopt(T* element) { items.emplace_back(element); }
    // 255 when the other list has as many elements and the test holds for every pair at the same
    // index (order matters), else 0.
    unsigned char allPairs(const List* other, unsigned char (T::*test)(const T*) const) const {
        if (!other || other->items.size() != items.size())
            return 0;
        for (size_t i = 0; i < items.size(); ++i)
            if (!(items[i].get()->*test)(other->items[i].get()))
                return 0;
        return 255;
    }
    // The test of element i with the argument; 0 when i is out of range.
    template <class Argument>
    unsigned char testAt(int i, unsigned char (T::*test)(Argument) const,
                         std::type_identity_t<Argument> argument) const {
        const T* element = peekAt(i);
        return element ? (element->*test)(argument) : 0;
    }
    void forEach(void (T::*operation)()) {
        for (const auto& element : items)
            (element.get()->*operation)();
    }
    // Deletes element i and closes the gap: 1, or 0 when out of range.
    int removeAt(int i) {
        if (!inRange(i))
            return 0;
        items.erase(items.begin() + i);
        return 1;
    }
    // Deletes element i and keeps a copy of the new one in its slot: 1, or 0 when out of range or
    // without a new element.
    int replaceAt(int i, const T* element) {
        if (!inRange(i) || !element)
            return 0;
        items[size_t(i)].reset(element->clone());
        return 1;
    }

    // A definite header of the tag (anyTag: whatever tag it has) whose content lies within the
    // data, then elements up to its end, each ending within it. An element that fails is deleted
    // and fails the list; those before it stay.
    int decodeDefinite(Buffer* b, unsigned char tag) {
        return decodeDefiniteWith(b, tag, [b](T* element) { return element->decode(b); });
    }
    // As decodeDefinite for a definite header; an indefinite one (of the tag, or of any tag) is
    // followed by elements up to the end-of-contents octets, which must be written.
    int decodeEitherForm(Buffer* b, unsigned char tag) {
        return decodeEitherFormWith(b, tag, [b](T* element) { return element->decode(b); });
    }
    // The same with each element read by read(element), 1 or 0.
    template <class Read>
    int decodeDefiniteWith(Buffer* b, unsigned char tag, Read read) {
        items.clear();
        unsigned char found, definite;
        uint32_t span, length;
        uint32_t end = b->getPosition();
        if (!peekElement(b, &found, &span) || (tag != anyTag && found != tag))
            return 0;
        end += span;
        b->readHeaderForm(&found, &length, &definite);
        while (b->getPosition() < end)
            if (!decodeElement(read) || b->getPosition() > end)
                return 0;
        return 1;
    }
    template <class Read>
    int decodeEitherFormWith(Buffer* b, unsigned char tag, Read read) {
        unsigned char found, definite;
        uint32_t length;
        if (!b->peekHeaderForm(&found, &length, &definite) || (tag != anyTag && found != tag))
            return 0;
        if (definite)
            return decodeDefiniteWith(b, tag, read);
        items.clear();
        b->readHeaderForm(&found, &length, &definite);
        for (;;) {
            if (atEndOfContents(b))
                return readEndOfContentsWithin(b);
            if (bytesLeft(b) == 0 || !decodeElement(read))
                return 0;
        }
    }

private:
    bool inRange(int i) const { return i >= 0 && size_t(i) < items.size(); }
    uint32_t contentLength(Buffer* b) const {
        uint32_t n = 0;
        for (const auto& element : items)
            n += element->encodedLength(b);
        return n;
    }
    template <class Read>
    int decodeElement(Read& read) {
        std::unique_ptr<T> element(new T());
        if (!read(element.get()))
            return 0;
        items.push_back(std::move(element));
        return 1;
    }

    std::vector<std::unique_ptr<T>> items;
};
