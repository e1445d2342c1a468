/*
 * Checks how an ObjectIdentifier reads dotted text, prints it, compares arcs and behaves when its
 * 64 arc slots run out. Comparisons answer 255 for true, while the setters answer 1 for success;
 * both use 0 for the negative. Running past the limit leaves a mark on the object that makes it
 * unequal even to itself, so the overflow tests use self-comparison to detect that mark.
 */
#include "ObjectIdentifier.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// toText returns a new array that the caller owns; the string is copied from it before the
// unique_ptr frees it.
std::string textOf(const ObjectIdentifier& oid) {
    std::unique_ptr<char[]> text(oid.toText());
    return text.get();
}

std::string manyArcs(int count, const std::string& arc) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? "." : "") + arc;
    return text;
}

}  // namespace

TEST(ObjectIdentifier, ParsesAndPrintsDottedText) {
    // Empty pieces between dots are skipped, so "1..2." has two arcs, but a piece without leading
    // digits still counts as an arc of 0. An object without arcs prints eight zeros although its
    // count is 0.
    struct Case {
        const char* text;
        int arcs;
        const char* printed;
    } cases[] = {
        {"1.2.840.113549", 4, "1.2.840.113549"},
        {"1..2.", 2, "1.2"},
        {".2.5.4.3", 4, "2.5.4.3"},
        {"1.x.3", 3, "1.0.3"},
        {"1.12abc.3", 3, "1.12.3"},
        {"2.4294967295", 2, "2.4294967295"},
        {"", 0, "0.0.0.0.0.0.0.0"},
        {nullptr, 0, "0.0.0.0.0.0.0.0"},
    };
    for (const auto& c : cases) {
        ObjectIdentifier oid(c.text);
        EXPECT_EQ(oid.getArcCount(), c.arcs) << (c.text ? c.text : "null");
        EXPECT_EQ(textOf(oid), c.printed) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(textOf(ObjectIdentifier()), "0.0.0.0.0.0.0.0");
}

TEST(ObjectIdentifier, LongestTextFitsWhole) {
    std::string text = manyArcs(64, "4294967295");
    ObjectIdentifier oid(text.c_str());
    EXPECT_EQ(oid.getArcCount(), 64);
    EXPECT_EQ(textOf(oid), text);
    // 64 arcs of 10 digits plus 63 dots make 703 characters.
    EXPECT_EQ(text.size(), 703u);
}

TEST(ObjectIdentifier, MoreThan64ArcsOverflow) {
    std::string text = manyArcs(65, "7");
    ObjectIdentifier oid(text.c_str());
    EXPECT_EQ(oid.getArcCount(), 64);
    EXPECT_EQ(oid.equals(&oid), 0);
    EXPECT_EQ(oid.equalsText(manyArcs(64, "7").c_str()), 0);
    // The prefix check still works on the 64 arcs that were kept; only equality is refused.
    EXPECT_EQ(oid.startsWithText("7.7"), 255);
    ObjectIdentifier fresh;
    EXPECT_EQ(fresh.setText(text.c_str()), 0);
    // A later text that fits clears the overflow mark, so equality works again.
    EXPECT_EQ(fresh.setText("1.2"), 1);
    EXPECT_EQ(fresh.equalsText("1.2"), 255);

    // Comparisons with text read at most 64 arcs.
    ObjectIdentifier sixtyFour(manyArcs(64, "7").c_str());
    EXPECT_EQ(sixtyFour.equalsText(text.c_str()), 255);
}

TEST(ObjectIdentifier, Comparisons) {
    ObjectIdentifier cn("2.5.4.3.1");
    EXPECT_EQ(cn.equalsText("2.5.4.3"), 0);
    EXPECT_EQ(cn.startsWithText("2.5.4.3"), 255);
    EXPECT_EQ(cn.startsWithText("2.5.4.3.1.9"), 0);
    EXPECT_EQ(cn.startsWithText("2.5.5"), 0);
    EXPECT_EQ(cn.startsWithText(""), 255);
    EXPECT_EQ(cn.equalsText("2.5.4.3.1"), 255);
    ObjectIdentifier same("2.5.4.3.1");
    ObjectIdentifier prefix("2.5");
    EXPECT_EQ(cn.equals(&same), 255);
    EXPECT_EQ(cn.equals(&prefix), 0);
    EXPECT_EQ(cn.equals(nullptr), 0);
    EXPECT_EQ(cn.startsWith(&prefix), 255);
    EXPECT_EQ(prefix.startsWith(&cn), 0);
    std::unique_ptr<ObjectIdentifier> copy(cn.clone());
    EXPECT_EQ(copy->equals(&cn), 255);
}

TEST(ObjectIdentifier, ArcAccess) {
    ObjectIdentifier oid("1.2.3");
    EXPECT_EQ(oid.getArc(2), 3u);
    EXPECT_EQ(oid.getArc(10), 0u);
    EXPECT_EQ(oid.getArc(-1), 0u);
    EXPECT_EQ(oid.getArc(64), 0u);
    // Writing past the count fills the slot without raising the count; the arc joins the
    // identifier only once setArcCount(4) covers it.
    EXPECT_EQ(oid.setArc(3, 4), 1);
    EXPECT_EQ(oid.getArcCount(), 3);
    EXPECT_EQ(oid.getArc(3), 4u);
    EXPECT_EQ(oid.setArcCount(4), 1);
    EXPECT_EQ(oid.equalsText("1.2.3.4"), 255);

    // The refused index changes neither arcs nor count, yet it marks the object as overflowed, and
    // clone carries the mark along.
    EXPECT_EQ(oid.setArc(64, 9), 0);
    EXPECT_EQ(oid.getArcCount(), 4);
    EXPECT_EQ(textOf(oid), "1.2.3.4");
    EXPECT_EQ(oid.equals(&oid), 0);
    std::unique_ptr<ObjectIdentifier> copy(oid.clone());
    EXPECT_EQ(copy->equals(copy.get()), 0);

    ObjectIdentifier counted;
    // Counts out of range are clamped, 65 to 64 and -3 to 0, and still answer 0.
    EXPECT_EQ(counted.setArcCount(65), 0);
    EXPECT_EQ(counted.getArcCount(), 64);
    EXPECT_EQ(counted.equals(&counted), 0);
    EXPECT_EQ(counted.setArcCount(-3), 0);
    EXPECT_EQ(counted.getArcCount(), 0);
}

TEST(ObjectIdentifier, PrintsToStandardOutput) {
    ObjectIdentifier oid("1.2.4294967295");
    testing::internal::CaptureStdout();
    oid.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.2.4294967295");
}
