// The owning part of a typed SEQUENCE OF / SET OF list: a SequenceOf whose elements the list
// creates, copies and deletes. T has clone(), encode(Buffer*), encodedLength(Buffer*) and
// decode(Buffer*).
#pragma once

#include "Buffer.h"
#include "SequenceOf.h"

#include <cstdint>

template <class T>
class OwnedList {
public:
    OwnedList() = default;
    OwnedList(const OwnedList& other) {
        for (int i = 0; i < other.getCount(); ++i)
            addCopy(other.peek(i));
    }
    OwnedList& operator=(const OwnedList&) = delete;
    ~OwnedList() { clear(); }

    void adopt(T* element) { items.append(element); }
    // Appends a deep copy; null adds nothing.
    void addCopy(const T* element) {
        if (element)
            items.append(element->clone());
    }
    // Deep copy of element i, null when out of range.
    T* getCopy(int i) const {
        const T* element = peek(i);
        return element ? element->clone() : nullptr;
    }
    const T* peek(int i) const { return static_cast<const T*>(items.get(i)); }
    int getCount() const { return items.getCount(); }
    void clear() {
        while (items.getCount() > 0) {
            delete static_cast<T*>(items.get(items.getCount() - 1));
            items.removeLast();
        }
    }

    uint32_t contentLength(Buffer* b) const {
        uint32_t n = 0;
        for (int i = 0; i < getCount(); ++i)
            n += peek(i)->encodedLength(b);
        return n;
    }
    void encodeContent(Buffer* b) const {
        for (int i = 0; i < getCount(); ++i)
            peek(i)->encode(b);
    }
    // Elements up to end, each ending within it; 1, or 0 at the first that fails (it is
    // deleted, those before it are kept).
    int decodeUntil(Buffer* b, uint32_t end) {
        while (b->getPosition() < end) {
            if (!decodeOne(b) || b->getPosition() > end)
                return 0;
        }
        return 1;
    }
    // One element at the position; 1 or 0 as above.
    int decodeOne(Buffer* b) {
        T* element = new T();
        if (!element->decode(b)) {
            delete element;
            return 0;
        }
        adopt(element);
        return 1;
    }

private:
    SequenceOf items;
};
