/*
 * Checks a growable list of pointers through its public calls: growth in steps, bounds checks,
 * removal, compaction and making an empty twin. Each test builds its own lists from the addresses
 * of four shared ints, so results are compared by address. The count includes empty slots, while
 * the slot capacity is how many entries fit before the next growth.
 */
#include "SequenceOf.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

int a = 1, b = 2, c = 3, d = 4;

}  // namespace

TEST(SequenceOf, GrowsByItsStep) {
    SequenceOf list;
    EXPECT_EQ(list.get(0), nullptr);
    EXPECT_EQ(list.getSlotCapacity(), 0);
    list.append(&a);
    list.append(&b);
    list.append(&c);
    EXPECT_EQ(list.getCount(), 3);
    EXPECT_EQ(list.getSlotCapacity(), 3);
    SequenceOf stepped(2);
    stepped.append(&a);
    stepped.append(&b);
    stepped.append(&c);
    EXPECT_EQ(stepped.getSlotCapacity(), 4);
    // A step of 0 still has to make room, so the first append grows the list by one slot.
    SequenceOf zeroStep(0);
    zeroStep.append(&a);
    EXPECT_EQ(zeroStep.getSlotCapacity(), 1);
    EXPECT_EQ(list.get(0), &a);
    EXPECT_EQ(list.get(2), &c);
    EXPECT_EQ(list.get(3), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
}

TEST(SequenceOf, SetClearAndRemove) {
    SequenceOf list;
    list.append(&a);
    list.append(&b);
    list.append(&c);
    EXPECT_EQ(list.setAt(&d, 1), 1);
    EXPECT_EQ(list.get(1), &d);
    EXPECT_EQ(list.setAt(&d, 3), 0);
    EXPECT_EQ(list.getCount(), 3);
    // Clearing empties the slot but keeps it in the count, so later entries keep their index;
    // removeAt below moves them down by one.
    EXPECT_EQ(list.clearAt(1), 1);
    EXPECT_EQ(list.get(1), nullptr);
    EXPECT_EQ(list.getCount(), 3);
    EXPECT_EQ(list.clearAt(3), 0);

    EXPECT_EQ(list.removeAt(3), 0);
    EXPECT_EQ(list.getCount(), 3);
    EXPECT_EQ(list.removeAt(0), 1);
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.get(0), nullptr);
    EXPECT_EQ(list.get(1), &c);
    EXPECT_EQ(list.removeAt(1), 1);
    EXPECT_EQ(list.getCount(), 1);
    // Removing entries leaves the capacity alone: one entry remains in three slots.
    EXPECT_EQ(list.getSlotCapacity(), 3);
    list.removeLast();
    EXPECT_EQ(list.getCount(), 0);
    list.removeLast();
    EXPECT_EQ(list.getCount(), 0);

    SequenceOf empty;
    EXPECT_EQ(empty.setAt(&a, 0), 0);
    EXPECT_EQ(empty.clearAt(0), 0);
    EXPECT_EQ(empty.removeAt(0), 0);
    empty.removeLast();
    empty.compact();
    EXPECT_EQ(empty.getCount(), 0);
}

TEST(SequenceOf, CompactDropsEmptySlots) {
    SequenceOf list(8);
    list.append(&a);
    list.append(nullptr);
    list.append(&b);
    list.compact();
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.getSlotCapacity(), 2);
    EXPECT_EQ(list.get(0), &a);
    EXPECT_EQ(list.get(1), &b);
    list.append(&c);
    // Compacting cut the capacity to the 2 entries left but kept the step of 8, so the next append
    // gives 2 + 8 = 10.
    EXPECT_EQ(list.getSlotCapacity(), 10);
    EXPECT_EQ(list.get(2), &c);
}

TEST(SequenceOf, NewSameSizeLeavesRoomForOneMore) {
    SequenceOf list(3);
    for (int* e : {&a, &b, &c, &d, &a})
        list.append(e);
    EXPECT_EQ(list.getSlotCapacity(), 6);
    list.append(&b);
    list.removeLast();
    EXPECT_EQ(list.getSlotCapacity(), 6);
    std::unique_ptr<SequenceOf> copy(list.newSameSize());
    EXPECT_EQ(copy->getCount(), 5);
    // Room for the 5 entries plus one more. The first append below fills slot 6, and the second
    // grows by the step taken over from the source, 6 + 3 = 9.
    EXPECT_EQ(copy->getSlotCapacity(), 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(copy->get(i), nullptr);
        EXPECT_EQ(copy->setAt(list.get(i), i), 1);
    }
    copy->append(&c);
    EXPECT_EQ(copy->getSlotCapacity(), 6);
    copy->append(&d);
    EXPECT_EQ(copy->getSlotCapacity(), 9);
    EXPECT_EQ(copy->get(0), &a);
    EXPECT_EQ(copy->get(6), &d);
}
