/*
 * Keeps an ordered array of untyped pointers that has no storage at first, grows in append and is
 * cut to size only in compact. Null elements are legal and hold their slot until compact drops
 * them. Between calls count is at most slotCapacity, and slotCapacity at most slotsAllocated.
 */
#include "SequenceOf.h"

#include <algorithm>

SequenceOf::SequenceOf() : SequenceOf(1) {}

SequenceOf::SequenceOf(int growthStep)
    : slots(nullptr),
      count(0),
      slotCapacity(0),
      growthStep(std::max(growthStep, 1)),
      slotsAllocated(0) {}

SequenceOf::~SequenceOf() {
    delete[] slots;
}

void SequenceOf::append(void* element) {
    if (count == slotCapacity)
        slotCapacity += growthStep;
    // The array grows by half again at least, so that decoding a long list copies a linear
    // number of slots in total whatever the step.
    if (slotCapacity > slotsAllocated) {
        // With step 1 and 4 full slots, slotCapacity becomes 5 and the array max(5, 6) = 6 slots,
        // so the next append reallocates nothing.
        int grown = std::max(slotCapacity, slotsAllocated + slotsAllocated / 2);
        auto** fresh = new void*[grown]();
        std::copy(slots, slots + count, fresh);
        delete[] slots;
        slots = fresh;
        slotsAllocated = grown;
    }
    slots[count++] = element;
}

void* SequenceOf::get(int index) const {
    return slots && index >= 0 && index < count ? slots[index] : nullptr;
}

int SequenceOf::setAt(void* element, int index) {
    if (!slots || index < 0 || index >= count)
        return 0;
    slots[index] = element;
    return 1;
}

int SequenceOf::clearAt(int index) {
    return setAt(nullptr, index);
}

int SequenceOf::removeAt(int index) {
    if (!slots || index < 0 || index >= count)
        return 0;
    // The ranges overlap, which a forward std::copy allows because the destination starts before
    // the source.
    std::copy(slots + index + 1, slots + count, slots + index);
    slots[--count] = nullptr;
    return 1;
}

void SequenceOf::removeLast() {
    if (slots && count > 0)
        slots[--count] = nullptr;
}

void SequenceOf::compact() {
    if (!slots)
        return;
    int kept = int(std::count_if(slots, slots + count, [](void* e) { return e != nullptr; }));
    auto** fresh = new void*[kept];
    std::copy_if(slots, slots + count, fresh, [](void* e) { return e != nullptr; });
    delete[] slots;
    slots = fresh;
    count = slotCapacity = slotsAllocated = kept;
}

SequenceOf* SequenceOf::newSameSize() const {
    auto* copy = new SequenceOf(growthStep);
    // Zeroed, so slots not yet filled read as null; the extra slot takes one append without
    // reallocation.
    copy->slots = new void*[count + 1]();
    copy->count = count;
    copy->slotCapacity = copy->slotsAllocated = count + 1;
    return copy;
}
