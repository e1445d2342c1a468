// One ASN.1 time (UTCTime or GeneralizedTime) held three ways at once: the ASN.1 text as read or
// built, the UTC seconds with microseconds, and the tag saying which ASN.1 type it is.
//
// Conversions between broken-down times and seconds are done in UTC (timegm, gmtime_r), so the
// local zone never changes what a text means. Local display uses the process time zone, which
// initTimeZone and setZoneSetting keep in step with the remembered zone setting.
//
// Comparisons and other predicates return 255 for true and 0 for false; decode returns 1 or 0.
// Texts returned as "new" are allocated with new[] and released by the caller with delete[].
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class Buffer;

class Time {
public:
    static constexpr unsigned char tagUtcTime = 23;
    static constexpr unsigned char tagGeneralizedTime = 24;
    // Longest ASN.1 text kept: a GeneralizedTime with six fraction digits and an offset.
    static constexpr size_t maxTextLength = 26;
    // Longest text kept by setUtcTimeText before a "Z" is added.
    static constexpr size_t maxUtcTextLength = 17;

    // UTCTime "700101000000Z": the epoch, no fraction.
    Time();
    ~Time();

    // A new copy; the caller deletes it.
    Time* clone() const;
    // A new Time at the current second, as UTCTime.
    static Time* nowUtc();
    // A new Time at the current second, as GeneralizedTime without fraction.
    static Time* nowGeneralized();
    static time_t currentSeconds();

    // New copy of the ASN.1 text.
    char* getText() const;
    time_t getSeconds() const { return seconds; }
    int64_t getMicroseconds() const { return microseconds; }
    unsigned char getTag() const { return tag; }
    // The fraction-of-second digits as kept (empty when none); valid while this object lives.
    const char* peekFraction() const { return fraction; }

    // ---- Setting from numbers -------------------------------------------------------------------

    // UTCTime "%y%m%d%H%M%SZ" of t; t = -1 gives the text "999999999999" and keeps the tag.
    void setUtcTime(time_t t);
    // GeneralizedTime "%Y%m%d%H%M%S[.fraction]Z" of t; microseconds outside 1..999999 give none.
    // t = -1 gives the text "999999999999" and keeps tag and microseconds.
    void setGeneralizedTime(time_t t, int64_t micros = 0);
    // Rounds down to midnight UTC, dropping the fraction.
    void truncateToDay();
    // Adds the amounts to the calendar fields in UTC and normalises (31 January + 1 month is 2 or 3
    // March); the tag stays, a GeneralizedTime keeps its microseconds.
    void addDateTime(int years, int months, int days, int hours, int minutes, int secs);
    void addDate(int years, int months, int days);
    void addTime(int hours, int minutes, int secs);

    // ---- Setting from text (lenient: fields that cannot be read stay zero) ----------------------

    // YYMMDDhhmm[ss] then "Z", "+hhmm", "-hhmm" or nothing; keeps the first 17 characters and adds
    // "Z" when they hold no zone mark. Years 00-49 are 2000-2049, 50-99 are 1950-1999.
    void setUtcTimeText(const char* text);
    // YYYYMMDDhhmmss[.f...] then "Z", "+hhmm", "-hhmm" or nothing; the fraction is cut to six
    // digits and written without trailing zeros ("." dropped when nothing remains), "Z" added when
    // no zone is given.
    void setGeneralizedTimeText(const char* text);
    // YYMMDD: midnight UTC of that day, UTCTime.
    void setUtcDateText(const char* text);
    // YYYYMMDD (a PKCS#11 date): midnight UTC of that day, GeneralizedTime.
    void setGeneralizedDateText(const char* text);

    // ---- Comparisons: seconds first, microseconds on a tie --------------------------------------

    unsigned char isAfter(const Time* other) const;
    unsigned char isBefore(const Time* other) const;
    unsigned char isNotAfter(const Time* other) const;
    unsigned char isNotBefore(const Time* other) const;
    unsigned char equals(const Time* other) const;
    unsigned char differs(const Time* other) const;

    // ---- Display --------------------------------------------------------------------------------

    // "%x %H:%M:%S[.fraction] <zone>" in local time; the zone is the name in the zone setting.
    char* getLocalText() const;
    // "%x %H:%M:%S[.fraction] GMT".
    char* getGmtText() const;
    char* getLocalDate() const;       // "%Y%m%d", local
    char* getLocalShortDate() const;  // "%y%m%d", local
    char* getLocalClock() const;      // "%H:%M:%S[.fraction] <zone>"
    char* getGmtClock() const;        // "%H:%M:%S[.fraction] GMT"
    char* getLocalDay() const;        // "%x <zone>"
    char* getGmtDay() const;          // "%x GMT"
    // strftime of the format in GMT into the caller's area (always NUL-terminated, cut to fit);
    // with a fraction, "." and the fraction follow the first "%S" of the format, or the first
    // "%T" when it has no "%S".
    void formatGmt(char* area, size_t size, const char* format) const;
    void formatLocal(char* area, size_t size, const char* format) const;
    // The same as new texts of at least 64 bytes.
    char* formatGmtNew(const char* format) const;
    char* formatLocalNew(const char* format) const;

    // ---- Time zone of the process ---------------------------------------------------------------

    // Remembers "TZ=" and the environment's TZ, or "TZ=CET" (also put into the environment) when
    // TZ is unset or empty; then lets LC_TIME follow the user's locale.
    static void initTimeZone();
    // Remembers the whole setting ("TZ=Europe/Rome") and makes its zone the process zone at once.
    static void setZoneSetting(const char* setting);
    static char* getZoneSetting();

    // ---- DER ------------------------------------------------------------------------------------

    // The text under the time's tag.
    void encode(Buffer* buffer) const;
    uint32_t encodedLength(Buffer* buffer) const;
    // A UTCTime or GeneralizedTime (any tag other than 24 and NULL is read as UTCTime) at the
    // buffer's position: 1, or 0 with seconds -1 and the text "000000000000Z".
    int decode(Buffer* buffer);

private:
    enum class Form { local, gmt };
    // The format applied, with ".fraction" inserted as formatGmt describes.
    std::string formatted(const char* format, Form form) const;
    void formatInto(char* area, size_t size, const char* format, Form form) const;
    char* formatNew(const char* format, Form form) const;
    // The format followed by " " and the zone name (local) or " GMT".
    char* formatWithZone(const char* format, Form form) const;
    void setFailed();
    void setText(const char* chars, size_t n);

    char text[maxTextLength + 1];
    char fraction[7];
    unsigned char tag;
    time_t seconds;
    int64_t microseconds;
};
