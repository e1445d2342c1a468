// The untyped pointer list behind every SEQUENCE OF and SET OF. The list never creates, copies or
// frees its elements: the typed list that owns it does.
#pragma once

class SequenceOf {
public:
    // Empty; the slot capacity grows by one slot at a time.
    SequenceOf();
    // Empty; the slot capacity grows by growthStep slots (at least 1) when full. The array behind
    // it may be larger, so that long runs of appends stay linear.
    explicit SequenceOf(int growthStep);
    SequenceOf(const SequenceOf&) = delete;
    SequenceOf& operator=(const SequenceOf&) = delete;
    // Frees the slot array only.
    ~SequenceOf();

    void append(void* element);
    // Null when the index is outside 0..count-1.
    void* get(int index) const;
    // Stores element in an existing slot: 1, or 0 when the index is outside 0..count-1.
    int setAt(void* element, int index);
    // Empties a slot without removing it: 1, or 0 when out of range.
    int clearAt(int index);
    // Removes a slot, moving the later ones down: 1, or 0 when out of range.
    int removeAt(int index);
    // Drops the last slot, if any.
    void removeLast();
    // Drops the empty slots; the array then holds exactly the remaining elements.
    void compact();
    int getCount() const { return count; }
    // Number of slots in the array.
    int getSlotCapacity() const { return slotCapacity; }
    // A new list (the caller deletes it) with the same count and step, and count + 1 empty slots
    // for the caller to fill with setAt.
    SequenceOf* newSameSize() const;

private:
    void** slots;
    int count;
    int slotCapacity;
    int growthStep;
    int slotsAllocated;  // the real array size, at least slotCapacity
};
