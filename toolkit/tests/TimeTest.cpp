// Time values: DER made by openssl, seconds as coreutils date computes them, the text setters,
// date arithmetic, display under pinned zones and locales, and hostile encodings.
#include "Buffer.h"
#include "Time.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

using namespace peerkit;

namespace {

// getText hands over a new array, which the unique_ptr frees after the copy is made.
std::string textOf(const Time& t) {
    std::unique_ptr<char[]> text(t.getText());
    return text.get();
}

// Takes ownership of a text returned by the formatting methods, so that a test can compare it in
// one expression without leaking it.
std::string taken(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned.get();
}

// Returns the encoding and, on every use, also checks that the announced length matches the number
// of bytes written.
Bytes encoded(const Time& t) {
    Buffer b;
    t.encode(&b);
    EXPECT_EQ(t.encodedLength(&b), b.getLength());
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// Decodes the bytes as they stand (capacity = length).
int decodeBytes(const Bytes& der, Time* t, uint32_t* position = nullptr) {
    Buffer b;
    b.assign(der.data(), uint32_t(der.size()));
    int result = t->decode(&b);
    if (position)
        *position = b.getPosition();
    return result;
}

// Seconds since 1970 of a date text, as GNU date reads it.
time_t dateSeconds(const std::string& when) {
    // With -u a text without a zone is read as UTC. stoll stops at the newline that date prints
    // after the number.
    return time_t(std::stoll(runOk({"date", "-u", "-d", when, "+%s"})));
}

// The output of date under the given zone and locale, without its newline.
std::string dateText(const std::string& zone, const std::string& locale, time_t t,
                     const std::string& format) {
    // LC_ALL overrides the other locale variables, and LANG and LC_TIME are removed as well, so
    // the surroundings of the test run cannot change the expected text. The "@" makes date read
    // the number as seconds since 1970.
    std::string out = runOk({"env", "-u", "LANG", "-u", "LC_TIME", "TZ=" + zone, "LC_ALL=" + locale,
                             "date", "-d", "@" + std::to_string(t), "+" + format});
    return out.substr(0, out.find('\n'));
}

// The state a failed decode must leave behind: -1 seconds, a text of twelve zeros and "Z", and no
// fraction in either form. Nothing of an earlier value may remain.
void expectFailed(const Time& t, const std::string& what) {
    EXPECT_EQ(t.getSeconds(), -1) << what;
    EXPECT_EQ(textOf(t), "000000000000Z") << what;
    EXPECT_EQ(t.getMicroseconds(), 0) << what;
    EXPECT_STREQ(t.peekFraction(), "") << what;
}

// Runs the body with TZ and LC_ALL set as given (unset when null), restoring them afterwards.
class Environment {
public:
    // Code that reads the zone, such as Time::initTimeZone, has to run after this object is built.
    // LANG and LC_TIME are unset so that only lcAll can choose the locale.
    Environment(const char* tz, const char* lcAll) {
        save("TZ", tz);
        save("LC_ALL", lcAll);
        save("LANG", nullptr);
        save("LC_TIME", nullptr);
        tzset();
    }
    ~Environment() {
        for (auto& [name, value] : saved) {
            // The flag tells a variable that was unset from one that was set to an empty text, so
            // each returns to its former state.
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The C library keeps its own copy of the zone, which must be read again once TZ is back.
        tzset();
        // Goes to the "C" locale, which a program starts with, rather than to whatever locale was
        // active when the object was built.
        std::setlocale(LC_ALL, "C");
    }

private:
    void save(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before setenv or unsetenv runs, because either may invalidate
        // the pointer that getenv returned.
        saved.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
};

// Valid values that the hostile test damages. They cover both tags, UTCTime with and without
// seconds, both zone signs and fractions. Each is short enough for a one-byte length, so its text
// starts at byte 2.
const char* const decodeFixtures[] = {
    "UTCTIME:700101000000Z",       "UTCTIME:040101120000+0100",
    "UTCTIME:0401011200-0530",     "UTCTIME:0401011200Z",
    "GENTIME:20040101120000.5Z",   "GENTIME:20040101120000.25Z",
    "GENTIME:20040101120000-0530", "GENTIME:20240229235959.123456+0100",
};

}  // namespace

// A default Time must be a complete value that encodes without any setter call, byte for byte as
// openssl encodes the epoch.
TEST(Time, NewTimeIsTheEpochAsUtcTime) {
    Time t;
    EXPECT_EQ(textOf(t), "700101000000Z");
    EXPECT_EQ(t.getTag(), Time::tagUtcTime);
    EXPECT_EQ(t.getSeconds(), 0);
    EXPECT_EQ(t.getMicroseconds(), 0);
    EXPECT_EQ(toHex(encoded(t)), toHex(opensslGenstr("UTCTIME:700101000000Z")));
}

// Takes each value through decoding, reading, encoding and cloning. Two independent tools give the
// expectations: openssl the bytes, date the seconds. The UTCTime rows 49 and 50 pin the century
// rule, 2049 against 1950, and a zone is subtracted: 12:00 +0100 is 11:00 UTC.
TEST(Time, DecodesOpensslTimesToDateSeconds) {
    struct Case {
        const char* genstr;
        const char* date;  // as GNU date reads it
        int64_t micros;
        const char* fraction;
    } cases[] = {
        {"UTCTIME:700101000000Z", "1970-01-01 00:00:00Z", 0, ""},
        {"UTCTIME:040101120000+0100", "2004-01-01 12:00:00 +0100", 0, ""},
        {"UTCTIME:0401011200-0530", "2004-01-01 12:00:00 -0530", 0, ""},
        {"UTCTIME:0401011200Z", "2004-01-01 12:00:00Z", 0, ""},
        {"UTCTIME:491231235959Z", "2049-12-31 23:59:59Z", 0, ""},
        {"UTCTIME:500101000000Z", "1950-01-01 00:00:00Z", 0, ""},
        {"GENTIME:20040101120000.5Z", "2004-01-01 12:00:00Z", 500000, "5"},
        {"GENTIME:20040101120000.25Z", "2004-01-01 12:00:00Z", 250000, "25"},
        {"GENTIME:20040101120000.500Z", "2004-01-01 12:00:00Z", 500000, "500"},
        {"GENTIME:20040101120000.000001Z", "2004-01-01 12:00:00Z", 1, "000001"},
        {"GENTIME:20040101120000-0530", "2004-01-01 12:00:00 -0530", 0, ""},
        {"GENTIME:20240229235959.123456+0100", "2024-02-29 23:59:59 +0100", 123456, "123456"},
        {"GENTIME:19000101000000Z", "1900-01-01 00:00:00Z", 0, ""},
        {"GENTIME:99991231235959Z", "9999-12-31 23:59:59Z", 0, ""},
    };
    for (const auto& c : cases) {
        Bytes der = opensslGenstr(c.genstr);
        Time t;
        uint32_t position = 0;
        ASSERT_EQ(decodeBytes(der, &t, &position), 1) << c.genstr;
        // The decoder must stop exactly at the end of the element.
        EXPECT_EQ(position, der.size()) << c.genstr;
        EXPECT_EQ(t.getSeconds(), dateSeconds(c.date)) << c.genstr;
        EXPECT_EQ(t.getMicroseconds(), c.micros) << c.genstr;
        EXPECT_STREQ(t.peekFraction(), c.fraction) << c.genstr;
        EXPECT_EQ(t.getTag(), der[0]) << c.genstr;
        // Tag and length take one byte each here, so the rest of the DER is the text. It has to
        // come back unchanged, including the zone and the trailing zeros of ".500".
        EXPECT_EQ(textOf(t), std::string(der.begin() + 2, der.end())) << c.genstr;
        EXPECT_EQ(toHex(encoded(t)), toHex(der)) << c.genstr;
        std::unique_ptr<Time> copy(t.clone());
        EXPECT_EQ(toHex(encoded(*copy)), toHex(der)) << c.genstr;
        // The comparison methods answer 255 for true and 0 for false.
        EXPECT_EQ(copy->equals(&t), 255) << c.genstr;
    }
}

// These encodings are written out by hand as tag, length and text. In the first, 17 is the UTCTime
// tag and 0C announces the twelve digits that follow.
TEST(Time, UtcTimeWithoutZoneAndFractionsOfAnyTag) {
    struct Case {
        const char* hex;
        const char* date;
        int64_t micros;
    } cases[] = {
        // "040101120000" without zone: read as UTC.
        {"17 0C 30 34 30 31 30 31 31 32 30 30 30 30", "2004-01-01 12:00:00Z", 0},
        // "20040101120000" without zone.
        {"18 0E 32 30 30 34 30 31 30 31 31 32 30 30 30 30", "2004-01-01 12:00:00Z", 0},
        // GeneralizedTime "20040101120000.1234567Z": digits past the sixth are not kept.
        {"18 17 32 30 30 34 30 31 30 31 31 32 30 30 30 30 2E 31 32 33 34 35 36 37 5A",
         "2004-01-01 12:00:00Z", 123456},
        // Any tag but GeneralizedTime's is read as UTCTime: [0] "040101120000Z".
        {"80 0D 30 34 30 31 30 31 31 32 30 30 30 30 5A", "2004-01-01 12:00:00Z", 0},
    };
    for (const auto& c : cases) {
        Bytes der = fromHex(c.hex);
        Time t;
        ASSERT_EQ(decodeBytes(der, &t), 1) << c.hex;
        EXPECT_EQ(t.getSeconds(), dateSeconds(c.date)) << c.hex;
        EXPECT_EQ(t.getMicroseconds(), c.micros) << c.hex;
        // The encoding returns the bytes as they came, even where the value read is reduced: the
        // seventh fraction digit and the foreign tag 80 are both kept.
        EXPECT_EQ(toHex(encoded(t)), toHex(der)) << c.hex;
    }
}

// Fractions must compare by value and not as whole numbers: .25 is 250000 microseconds and .125 is
// 125000, so .25 is later although 25 is less than 125.
TEST(Time, FractionsCompareOnEqualSeconds) {
    Time quarter, eighth, whole;
    ASSERT_EQ(decodeBytes(opensslGenstr("GENTIME:20040101120000.25Z"), &quarter), 1);
    ASSERT_EQ(decodeBytes(opensslGenstr("GENTIME:20040101120000.125Z"), &eighth), 1);
    ASSERT_EQ(decodeBytes(opensslGenstr("UTCTIME:040101120000Z"), &whole), 1);
    EXPECT_EQ(quarter.getMicroseconds(), 250000);
    EXPECT_EQ(eighth.getMicroseconds(), 125000);

    struct Case {
        const Time* a;
        const Time* b;
        // Expected answers with 255 for true. isNotAfter and isNotBefore must be the exact
        // opposites of isAfter and isBefore, and the last row shows that both hold for equal
        // times.
        unsigned char after, before, notAfter, notBefore, equal, differ;
    } cases[] = {
        {&quarter, &eighth, 255, 0, 0, 255, 0, 255},
        {&eighth, &quarter, 0, 255, 255, 0, 0, 255},
        {&eighth, &whole, 255, 0, 0, 255, 0, 255},
        {&whole, &whole, 0, 0, 255, 255, 255, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a->isAfter(c.b), c.after);
        EXPECT_EQ(c.a->isBefore(c.b), c.before);
        EXPECT_EQ(c.a->isNotAfter(c.b), c.notAfter);
        EXPECT_EQ(c.a->isNotBefore(c.b), c.notBefore);
        EXPECT_EQ(c.a->equals(c.b), c.equal);
        EXPECT_EQ(c.a->differs(c.b), c.differ);
    }
    // One whole second later without a fraction still beats .25, so the seconds must decide before
    // the fraction is looked at. The two times also differ in tag, which must not matter.
    Time later;
    later.setUtcTime(whole.getSeconds() + 1);
    EXPECT_EQ(later.isAfter(&quarter), 255);
    EXPECT_EQ(quarter.isBefore(&later), 255);
}

// Collects damaged encodings, first derived from valid ones and then written by hand, and expects
// each to be refused and to leave the Time in the state expectFailed describes.
TEST(Time, HostileEncodingsFailCleanly) {
    std::vector<std::pair<std::string, Bytes>> bad;
    for (const char* genstr : decodeFixtures) {
        Bytes der = opensslGenstr(genstr);
        // Every cut of the element.
        for (size_t n = 0; n < der.size(); ++n)
            bad.push_back({std::string(genstr) + " cut to " + std::to_string(n),
                           Bytes(der.begin(), der.begin() + long(n))});
        // A letter, a blank or a NUL in place of each digit.
        for (size_t i = 2; i < der.size(); ++i) {
            // Only digits are replaced; the point, the sign and the "Z" stay, so that each change
            // tests the reading of one number.
            if (der[i] < '0' || der[i] > '9')
                continue;
            for (unsigned char c : {'x', ' ', '\0'}) {
                Bytes changed = der;
                changed[i] = c;
                bad.push_back({std::string(genstr) + " byte " + std::to_string(i), changed});
            }
        }
        // A length beyond the data.
        Bytes huge = {der[0], 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
        // The header before this claims 0x7FFFFFFF bytes in a four-byte length, while only the
        // original text follows. The decoder has to compare the claim with the data it really has.
        huge.insert(huge.end(), der.begin() + 2, der.end());
        bad.push_back({std::string(genstr) + " length 0x7FFFFFFF", huge});
        Bytes longer = der;
        // The smallest excess: a text of 13 bytes now claims 14, which catches a bound that is off
        // by one.
        longer[1] = (unsigned char)(longer[1] + 1);
        bad.push_back({std::string(genstr) + " length one past", longer});
    }
    // The lengths in these rows match their bytes, so the tag or the text itself must cause the
    // refusal. The 27 characters are one more than the longest fixture,
    // "20240229235959.123456+0100", which decodes.
    struct Case {
        const char* what;
        const char* hex;
    } cases[] = {
        {"NULL", "05 00"},
        {"empty", "17 00"},
        {"zone sign without four digits", "17 0F 30 34 30 31 30 31 31 32 30 30 30 30 2B 30 31"},
        {"zone with a letter", "17 11 30 34 30 31 30 31 31 32 30 30 30 30 2B 30 31 30 58"},
        {"text after Z", "17 0E 30 34 30 31 30 31 31 32 30 30 30 30 5A 5A"},
        {"11-digit UTCTime", "17 0C 30 34 30 31 30 31 31 32 30 30 30 5A"},
        {"13-digit UTCTime", "17 0E 30 34 30 31 30 31 31 32 30 30 30 30 30 5A"},
        {"GeneralizedTime without seconds", "18 0D 32 30 30 34 30 31 30 31 31 32 30 30 5A"},
        {"GeneralizedTime read as UTCTime digits", "18 0D 30 34 30 31 30 31 31 32 30 30 30 30 5A"},
        {"27 characters",
         "18 1B 32 30 30 34 30 31 30 31 31 32 30 30 30 30 2E 31 32 33 34 35 36 37 2B 30 31 30 30"},
    };
    for (const auto& c : cases)
        bad.push_back({c.what, fromHex(c.hex)});

    for (const auto& [what, der] : bad) {
        Time t;
        // Starts from a value with seconds and a fraction. On a new Time the fraction checks would
        // pass even if the failed decode cleared nothing.
        t.setGeneralizedTime(1234567890, 5);
        EXPECT_EQ(decodeBytes(der, &t), 0) << what;
        expectFailed(t, what);
    }
}

// The text setter is more forgiving than the decoder: it adds a missing "Z", fills in missing
// seconds as zero and cuts long input. The dates are given in UTC, so "040101120000+0100" expects
// 11:00. In "040101120000+1" the single zone digit counts as one hour.
TEST(Time, UtcTimeTextSetter) {
    struct Case {
        const char* input;
        const char* text;
        const char* date;
    } cases[] = {
        {"491231235959Z", "491231235959Z", "2049-12-31 23:59:59Z"},
        {"500101000000Z", "500101000000Z", "1950-01-01 00:00:00Z"},
        {"040101120000+0100", "040101120000+0100", "2004-01-01 11:00:00Z"},
        {"040101120000-0530", "040101120000-0530", "2004-01-01 17:30:00Z"},
        {"0401011200", "0401011200Z", "2004-01-01 12:00:00Z"},
        {"040101120000", "040101120000Z", "2004-01-01 12:00:00Z"},
        // Only the first 17 characters are kept.
        {"040101120000+0100+0200", "040101120000+0100", "2004-01-01 11:00:00Z"},
        // Lenient: fields that cannot be read stay zero (day 0 is the last of the month before).
        {"0401", "0401Z", "2003-12-31 00:00:00Z"},
        {"040101120000+1", "040101120000+1", "2004-01-01 11:00:00Z"},
    };
    for (const auto& c : cases) {
        Time t;
        // Begins as a GeneralizedTime with microseconds, so the checks below prove that the setter
        // changes the tag and drops the fraction.
        t.setGeneralizedTime(5, 5);
        t.setUtcTimeText(c.input);
        EXPECT_EQ(textOf(t), c.text) << c.input;
        EXPECT_EQ(t.getSeconds(), dateSeconds(c.date)) << c.input;
        EXPECT_EQ(t.getTag(), Time::tagUtcTime) << c.input;
        EXPECT_EQ(t.getMicroseconds(), 0) << c.input;
        EXPECT_STREQ(t.peekFraction(), "") << c.input;
    }
    Time t;
    // Six digits give midnight UTC of that day; 29 February also checks the leap year.
    t.setUtcDateText("040229");
    EXPECT_EQ(textOf(t), "040229000000Z");
    EXPECT_EQ(t.getSeconds(), dateSeconds("2004-02-29 00:00:00Z"));
}

// Unlike decoding, this setter normalizes the fraction: ".500" is stored as ".5", ".000"
// disappears together with its point, and digits after the sixth are cut. Zeros in front count, so
// ".010" becomes "01" and 10000 microseconds.
TEST(Time, GeneralizedTimeTextSetter) {
    struct Case {
        const char* input;
        const char* text;
        const char* date;
        int64_t micros;
        const char* fraction;
    } cases[] = {
        {"20040101120000.500Z", "20040101120000.5Z", "2004-01-01 12:00:00Z", 500000, "5"},
        {"20040101120000.000Z", "20040101120000Z", "2004-01-01 12:00:00Z", 0, ""},
        {"20040101120000.25", "20040101120000.25Z", "2004-01-01 12:00:00Z", 250000, "25"},
        {"20040101120000.1234567Z", "20040101120000.123456Z", "2004-01-01 12:00:00Z", 123456,
         "123456"},
        {"20040101120000.010+0100", "20040101120000.01+0100", "2004-01-01 11:00:00Z", 10000, "01"},
        {"20040101120000-0530", "20040101120000-0530", "2004-01-01 17:30:00Z", 0, ""},
        {"20040101120000", "20040101120000Z", "2004-01-01 12:00:00Z", 0, ""},
        {"20040101120000.Z", "20040101120000Z", "2004-01-01 12:00:00Z", 0, ""},
        // 26 characters without a zone: cut so that the added "Z" fits.
        {"20040101120000999999999999", "2004010112000099999999999Z", "2004-01-01 12:00:00Z", 0, ""},
    };
    for (const auto& c : cases) {
        Time t;
        t.setGeneralizedTimeText(c.input);
        EXPECT_EQ(textOf(t), c.text) << c.input;
        EXPECT_EQ(t.getSeconds(), dateSeconds(c.date)) << c.input;
        EXPECT_EQ(t.getMicroseconds(), c.micros) << c.input;
        EXPECT_STREQ(t.peekFraction(), c.fraction) << c.input;
        EXPECT_EQ(t.getTag(), Time::tagGeneralizedTime) << c.input;
    }
    Time t;
    // Eight digits give midnight UTC. The date lies beyond January 2038, where seconds no longer
    // fit in 32 signed bits.
    t.setGeneralizedDateText("20381231");
    EXPECT_EQ(textOf(t), "20381231000000Z");
    EXPECT_EQ(t.getSeconds(), dateSeconds("2038-12-31 00:00:00Z"));
}

// Builds times from seconds and microseconds, then decodes the result again. Microseconds from 0
// to 999999 are kept; 1000000 and -3 fall outside and count as none. A value of 120 is padded to
// "000120" and loses its last zero, giving ".00012".
TEST(Time, SettingFromSeconds) {
    time_t noon = dateSeconds("2004-01-01 12:00:00Z");
    struct Case {
        bool generalized;
        time_t t;
        int64_t micros;
        const char* text;
        int64_t keptMicros;
    } cases[] = {
        {false, noon, 0, "040101120000Z", 0},
        {true, noon, 0, "20040101120000Z", 0},
        {true, noon, 500000, "20040101120000.5Z", 500000},
        {true, noon, 120, "20040101120000.00012Z", 120},
        {true, noon, 999999, "20040101120000.999999Z", 999999},
        {true, noon, 1000000, "20040101120000Z", 0},
        {true, noon, -3, "20040101120000Z", 0},
        {true, -86400, 0, "19691231000000Z", 0},
    };
    for (const auto& c : cases) {
        Time t;
        if (c.generalized)
            t.setGeneralizedTime(c.t, c.micros);
        else
            t.setUtcTime(c.t);
        EXPECT_EQ(textOf(t), c.text);
        // The row with -86400 shows that times before 1970 are ordinary values; only -1 is
        // reserved.
        EXPECT_EQ(t.getSeconds(), c.t);
        EXPECT_EQ(t.getMicroseconds(), c.keptMicros);
        EXPECT_EQ(t.getTag(), c.generalized ? Time::tagGeneralizedTime : Time::tagUtcTime);
        // What was built decodes to the same instant.
        Time back;
        ASSERT_EQ(decodeBytes(encoded(t), &back), 1) << c.text;
        EXPECT_EQ(back.equals(&t), 255) << c.text;
    }

    // -1 marks "no time": twelve nines, the tag and the microseconds stay.
    Time g;
    g.setGeneralizedTime(noon, 250000);
    // The zero passed here is not stored: the 250000 microseconds of the call before remain.
    g.setGeneralizedTime(-1, 0);
    EXPECT_EQ(textOf(g), "999999999999");
    EXPECT_EQ(g.getTag(), Time::tagGeneralizedTime);
    EXPECT_EQ(g.getMicroseconds(), 250000);
    // The UTCTime setter also leaves the GeneralizedTime tag in place for -1 but, unlike the call
    // above, it clears the microseconds.
    g.setUtcTime(-1);
    EXPECT_EQ(textOf(g), "999999999999");
    EXPECT_EQ(g.getTag(), Time::tagGeneralizedTime);
    EXPECT_EQ(g.getSeconds(), -1);
    EXPECT_EQ(g.getMicroseconds(), 0);

    // Years of more than four digits have no GeneralizedTime text either.
    Time far;
    // One second after the end of 9999 is the year 10000, which does not fit in four digits. The
    // text becomes the same twelve nines as for "no time".
    far.setGeneralizedTime(dateSeconds("9999-12-31 23:59:59Z") + 1, 0);
    EXPECT_EQ(textOf(far), "999999999999");
}

// The clock is read before and after both calls, so the result must lie between the two readings
// even if a second passes in between.
TEST(Time, CurrentTime) {
    time_t before = time(nullptr);
    std::unique_ptr<Time> utc(Time::nowUtc());
    std::unique_ptr<Time> gen(Time::nowGeneralized());
    time_t after = time(nullptr);
    for (const Time* t : {utc.get(), gen.get()}) {
        EXPECT_GE(t->getSeconds(), before);
        EXPECT_LE(t->getSeconds(), after);
        EXPECT_EQ(t->getMicroseconds(), 0);
        Time back;
        ASSERT_EQ(decodeBytes(encoded(*t), &back), 1);
        EXPECT_EQ(back.getSeconds(), t->getSeconds());
    }
    EXPECT_EQ(utc->getTag(), Time::tagUtcTime);
    EXPECT_EQ(gen->getTag(), Time::tagGeneralizedTime);
    // Fourteen digits and the "Z" make 15 characters, so the current time carries no fraction.
    EXPECT_EQ(textOf(*gen).size(), 15u);
}

// Days that do not exist in the target month run on into the next one. 31 January plus a month is
// 31 February, which becomes 2 March in 2004 and 3 March in 2005. GNU date follows the same rule
// and supplies the expected seconds.
TEST(Time, DateArithmeticFollowsTheCalendar) {
    struct Case {
        const char* start;  // GeneralizedTime text
        // In the order years, months, days, hours, minutes, seconds. Amounts may be negative and
        // exceed their unit: 49 hours less 30 minutes from 1 January ends on 3 January at 00:30.
        int amounts[6];
        const char* relative;  // the same shift as GNU date reads it
    } cases[] = {
        {"20040131000000Z", {0, 1, 0, 0, 0, 0}, "2004-01-31 00:00:00Z +1 month"},
        {"20050131000000Z", {0, 1, 0, 0, 0, 0}, "2005-01-31 00:00:00Z +1 month"},
        {"20040229120000Z", {1, 0, 0, 0, 0, 0}, "2004-02-29 12:00:00Z +1 year"},
        {"20041231235959Z", {0, 0, 0, 0, 0, 1}, "2004-12-31 23:59:59Z +1 second"},
        {"20040301000000Z", {0, 0, -1, 0, 0, 0}, "2004-03-01 00:00:00Z -1 day"},
        {"20040101000000Z", {0, 0, 0, 49, -30, 0}, "2004-01-01 00:00:00Z +49 hours -30 minutes"},
        {"20040115000000Z", {-5, -13, 0, 0, 0, 0}, "2004-01-15 00:00:00Z -5 years -13 months"},
    };
    for (const auto& c : cases) {
        // Each shift runs on both kinds of time, because it has to keep the tag and, for
        // GeneralizedTime, the fraction.
        for (bool generalized : {false, true}) {
            Time t;
            // This call only turns the start text into seconds; the setter chosen below then gives
            // the Time its tag and fraction.
            t.setGeneralizedTimeText(c.start);
            if (generalized)
                t.setGeneralizedTime(t.getSeconds(), 250000);
            else
                t.setUtcTime(t.getSeconds());
            const int* a = c.amounts;
            t.addDateTime(a[0], a[1], a[2], a[3], a[4], a[5]);
            EXPECT_EQ(t.getSeconds(), dateSeconds(c.relative)) << c.relative;
            EXPECT_EQ(t.getTag(), generalized ? Time::tagGeneralizedTime : Time::tagUtcTime);
            EXPECT_EQ(t.getMicroseconds(), generalized ? 250000 : 0) << c.relative;
        }
    }
    Time t;
    t.setUtcTimeText("040131000000Z");
    // 2004 is a leap year, so 31 February is two days past the 29th: 2 March.
    t.addDate(0, 1, 0);
    EXPECT_EQ(textOf(t), "040302000000Z");
    t.addTime(-24, 0, 0);
    EXPECT_EQ(textOf(t), "040301000000Z");
    // An amount that overflows a calendar field changes nothing.
    t.addDate(std::numeric_limits<int>::max(), 0, 0);
    EXPECT_EQ(textOf(t), "040301000000Z");

    Time day;
    day.setGeneralizedTime(dateSeconds("2004-03-01 17:45:10Z"), 5);
    day.truncateToDay();
    EXPECT_EQ(textOf(day), "20040301000000Z");
    EXPECT_EQ(day.getMicroseconds(), 0);
    // 1000 seconds before 1970 is 23:43:20 on 31 December 1969. Truncation must go back to the
    // start of that day; rounding towards zero would give 1 January 1970.
    day.setUtcTime(-1000);
    day.truncateToDay();
    EXPECT_EQ(textOf(day), "691231000000Z");
}

TEST(Time, FormatsInGmtWithTheFraction) {
    Time t;
    t.setGeneralizedTimeText("20040102030405.5Z");
    struct Case {
        const char* format;
        const char* out;
    } cases[] = {
        {"%d/%m/%Y %H:%M:%S", "02/01/2004 03:04:05.5"},
        {"%S %S", "05.5 05"},
        {"%T on %d", "03:04:05.5 on 02"},
        {"%H:%M:%S %T", "03:04:05.5 03:04:05"},
        {"%Y%m%d", "20040102"},
        {"100%%S %S", "100%S 05.5"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char area[64];
        t.formatGmt(area, sizeof area, c.format);
        EXPECT_STREQ(area, c.out) << c.format;
        // The variant that allocates its result must agree with the one that fills a given buffer.
        EXPECT_EQ(taken(t.formatGmtNew(c.format)), c.out) << c.format;
    }
    // Eight bytes hold seven characters and the terminator, so the text is cut after "02/01/2"
    // instead of being dropped.
    char small[8];
    t.formatGmt(small, sizeof small, "%d/%m/%Y %H:%M:%S");
    EXPECT_STREQ(small, "02/01/2");

    // The three texts below use the locale's date form. It is pinned here because C.UTF-8 puts the
    // month first: 2 January is "01/02/04".
    Environment env("UTC", "C.UTF-8");
    Time::initTimeZone();
    EXPECT_EQ(taken(t.getGmtText()), "01/02/04 03:04:05.5 GMT");
    EXPECT_EQ(taken(t.getGmtClock()), "03:04:05.5 GMT");
    EXPECT_EQ(taken(t.getGmtDay()), "01/02/04 GMT");
}

// Compares the local texts with those of the date program under the same zone and locale, so no
// expected form has to be written out. The name after the time is the zone setting itself, which
// is why a July time still ends in "CET" and a Roman one in "Europe/Rome".
TEST(Time, LocalTextsFollowTheZoneAndLocale) {
    // A winter time, a summer time and the end of a year. The last two fall on the next day in
    // central Europe, so a text that used the UTC date would be noticed.
    const char* when[] = {"2004-01-01 12:00:00Z", "2004-07-01 23:30:00Z", "2049-12-31 23:59:59Z"};
    {
        // Without TZ the zone becomes CET, also for the process.
        Environment env(nullptr, "C.UTF-8");
        Time::initTimeZone();
        // The default must reach the environment too, where the C library and child programs look
        // for it.
        EXPECT_STREQ(std::getenv("TZ"), "CET");
        EXPECT_EQ(taken(Time::getZoneSetting()), "TZ=CET");
        for (const char* w : when) {
            Time t;
            t.setUtcTime(dateSeconds(w));
            time_t s = t.getSeconds();
            EXPECT_EQ(taken(t.getLocalText()),
                      dateText("CET", "C.UTF-8", s, "%x %H:%M:%S") + " CET")
                << w;
            EXPECT_EQ(taken(t.getLocalDate()), dateText("CET", "C.UTF-8", s, "%Y%m%d")) << w;
            EXPECT_EQ(taken(t.getLocalShortDate()), dateText("CET", "C.UTF-8", s, "%y%m%d"));
            EXPECT_EQ(taken(t.getLocalClock()), dateText("CET", "C.UTF-8", s, "%H:%M:%S") + " CET");
            EXPECT_EQ(taken(t.getLocalDay()), dateText("CET", "C.UTF-8", s, "%x") + " CET");
        }
        Time frac;
        frac.setGeneralizedTime(dateSeconds(when[0]), 250000);
        // The fraction stands directly after the seconds, before the zone name.
        EXPECT_EQ(taken(frac.getLocalText()),
                  dateText("CET", "C.UTF-8", frac.getSeconds(), "%x %H:%M:%S") + ".25 CET");
        // Noon UTC is 13:00 in CET in winter. With no zone in the format, none is added.
        EXPECT_EQ(taken(frac.formatLocalNew("%H.%M.%S")), "13.00.00.25");
    }
    {
        // An Italian user in Rome.
        Environment env("Europe/Rome", "it_IT.UTF-8");
        // Must come after the Environment above, since the setting it checks next is taken from
        // TZ.
        Time::initTimeZone();
        EXPECT_EQ(taken(Time::getZoneSetting()), "TZ=Europe/Rome");
        for (const char* w : when) {
            Time t;
            t.setUtcTime(dateSeconds(w));
            EXPECT_EQ(taken(t.getLocalText()),
                      dateText("Europe/Rome", "it_IT.UTF-8", t.getSeconds(), "%x %H:%M:%S") +
                          " Europe/Rome")
                << w;
        }
    }
    {
        // A zone name longer than 17 characters is kept whole and takes effect at once.
        Environment env("UTC", "C.UTF-8");
        Time::initTimeZone();
        const std::string zone = "America/Argentina/Buenos_Aires";
        // The setting is passed and returned with its "TZ=" prefix, whereas the environment holds
        // the bare zone name. No further initTimeZone call is needed before the text below.
        Time::setZoneSetting(("TZ=" + zone).c_str());
        EXPECT_EQ(taken(Time::getZoneSetting()), "TZ=" + zone);
        EXPECT_EQ(std::getenv("TZ"), zone);
        Time t;
        t.setUtcTime(dateSeconds(when[1]));
        EXPECT_EQ(taken(t.getLocalText()),
                  dateText(zone, "C.UTF-8", t.getSeconds(), "%x %H:%M:%S") + " " + zone);
    }
}

// Kolkata is five and a half hours ahead of UTC, so any step that used local time would be off by
// 19800 seconds. The decoder, the text setter and the date arithmetic are each checked.
TEST(Time, ParsingIgnoresTheLocalZone) {
    Environment env("Asia/Kolkata", "C.UTF-8");
    Time::initTimeZone();
    Time t;
    ASSERT_EQ(decodeBytes(opensslGenstr("UTCTIME:040101120000Z"), &t), 1);
    EXPECT_EQ(t.getSeconds(), dateSeconds("2004-01-01 12:00:00Z"));
    t.setGeneralizedTimeText("20040701000000Z");
    EXPECT_EQ(t.getSeconds(), dateSeconds("2004-07-01 00:00:00Z"));
    // The arithmetic has to split the time into calendar fields and join it again, both in UTC.
    t.addDate(0, 0, 1);
    EXPECT_EQ(t.getSeconds(), dateSeconds("2004-07-02 00:00:00Z"));
}

// Compares the decoder with timegm on 1200 generated values: 400 dates with three times of day
// each.
TEST(Time, DecodedSecondsAgreeWithTimegmAcrossDaysAndOddFields) {
    // Runs of dates sharing a day, then a jump to another day, as a CRL's entries come; the day
    // fields also take values outside their range (month 00 and 13, day 00 and 31 February, hour
    // 24, second 60), which the reader accepts and timegm carries into the next field.
    Environment utc("UTC", "C");
    std::mt19937_64 rng = seededGenerator();
    // Both bounds are included: pick(0, 3) can give 0, 1, 2 or 3, which suits an index into the
    // lists of four below.
    auto pick = [&rng](int low, int high) { return low + int(rng() % uint64_t(high - low + 1)); };
    const int oddMonths[] = {0, 13, 2, 12};
    const int oddDays[] = {0, 31, 29, 1};
    for (int day = 0; day < 400; ++day) {
        // Even runs make UTCTime texts with two-digit years, odd runs GeneralizedTime texts with
        // four, so the kind changes with every new date.
        bool generalized = day % 2 == 1;
        int year = generalized ? pick(0, 9999) : pick(0, 99);
        // Odd months come in runs ending in 0, which are UTCTime, and odd days in runs ending in
        // 5, which are GeneralizedTime. The two are therefore not mixed in one date. Elsewhere the
        // day stays within 28, which exists in every month.
        int month = day % 10 == 0 ? oddMonths[pick(0, 3)] : pick(1, 12);
        int mday = day % 10 == 5 ? oddDays[pick(0, 3)] : pick(1, 28);
        // Only the time of day changes here, so the second and third entries repeat the date of
        // the first.
        for (int entry = 0; entry < 3; ++entry) {
            int hour = pick(0, 24), minute = pick(0, 59), second = pick(0, 60);
            char text[32];
            std::snprintf(text, sizeof text,
                          generalized ? "%04d%02d%02d%02d%02d%02dZ" : "%02d%02d%02d%02d%02d%02dZ",
                          year, month, mday, hour, minute, second);
            // Tag and length are put in front by hand. The text has 13 or 15 characters, so one
            // length byte is enough.
            Bytes der = {generalized ? Time::tagGeneralizedTime : Time::tagUtcTime,
                         (unsigned char)std::strlen(text)};
            der.insert(der.end(), text, text + std::strlen(text));
            Time t;
            ASSERT_EQ(decodeBytes(der, &t), 1) << text;
            struct tm tm {};
            // struct tm counts years from 1900, so 2004 becomes 104. Two-digit years below 50
            // belong to the 2000s: 04 also becomes 104, while 70 stays 70 for 1970.
            tm.tm_year = generalized ? year - 1900 : (year < 50 ? year + 100 : year);
            // Months count from 0 here, so month 00 becomes -1, which timegm takes as December of
            // the year before.
            tm.tm_mon = month - 1;
            tm.tm_mday = mday;
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second;
            EXPECT_EQ(t.getSeconds(), timegm(&tm)) << text;
            // Odd fields are carried over only in the computed seconds; the encoding must still
            // show the text as it was read.
            EXPECT_EQ(toHex(encoded(t)), toHex(der)) << text;
        }
    }
}
