/*
 * Holds one moment in forms that are set together: the text that is encoded, the digits of its
 * fraction, and UTC seconds with microseconds, which comparisons use. Setters from numbers derive
 * the text from the seconds; setters from text and decode derive the seconds from the text, the
 * former leniently, decode strictly. Display converts the seconds and inserts the fraction digits.
 * Local forms depend on the zone of the whole process, which initTimeZone or setZoneSetting puts
 * in place beforehand.
 */
#include "Time.h"
#include "Buffer.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char tagNull = 0x05;
constexpr const char* unsetText = "999999999999";
constexpr const char* failedText = "000000000000Z";
constexpr const char* zonePrefix = "TZ=";
constexpr size_t newTextSize = 64;

// "TZ=" and the zone of the process; the part after "TZ=" names the zone in local texts.
std::string& zoneSetting() {
    static std::string setting;
    return setting;
}

const char* zoneName() {
    // A setting without the "TZ=" prefix counts as the zone name as a whole. The pointer leads
    // into the shared string and holds only until the setting changes.
    const std::string& s = zoneSetting();
    return s.compare(0, 3, zonePrefix) == 0 ? s.c_str() + 3 : s.c_str();
}

void useZone(const char* zone) {
    // Changes the zone for the whole process; tzset makes the C library take up the new value,
    // which localtime_r alone need not do.
    setenv("TZ", zone, 1);
    tzset();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int digitsValue(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

int64_t floorDivide(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so a nonzero remainder with differing signs needs one
    // less: -1 / 12 gives 0, and here -1.
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days from 1970-01-01 to the first of the month (1-12) in the proleptic Gregorian calendar; the
// year counts in 400-year eras of 146097 days, each starting on 1 March so that the leap day
// ends its year.
int64_t daysBeforeMonth(int64_t year, int month) {
    // January and February belong to the year that began the March before.
    year -= month <= 2 ? 1 : 0;
    int64_t era = floorDivide(year, 400);
    int64_t yearOfEra = year - era * 400;
    // Five months from March on have 153 days together, and the formula spreads them: May gives
    // (153 * 2 + 2) / 5 = 61, the 31 days of March plus the 30 of April.
    int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // The last term moves day 0 to 1970-01-01. That date has era 4, year of era 369 and day of
    // year 306, so dayOfEra is 135080 and 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// UTC seconds of midnight starting the day, as timegm counts them: a month outside 0-11 moves
// into the years around, a day outside the month runs on into the days around.
int64_t midnightSeconds(int tmYear, int tmMonth, int tmDay) {
    // tmMonth -1 floors to -1 and becomes month 12 of the year before; tmMonth 12 becomes January
    // of the year after.
    int64_t year = int64_t(tmYear) + 1900 + floorDivide(tmMonth, 12);
    int month = int(tmMonth - floorDivide(tmMonth, 12) * 12) + 1;
    return (daysBeforeMonth(year, month) + tmDay - 1) * 86400;
}

// timegm of a broken-down UTC time, without leap seconds (POSIX time). Dates of one day share
// its midnight: a list of times (a CRL's entries) mostly repeats a few days, so the last day
// counted is kept for the next call of the thread.
time_t utcSeconds(const struct tm& tm) {
    struct Day {
        int year = 0, month = 0, day = 0;
        // The starting entry must be a true result for its own key 0, 0, 0, since a first call
        // with these fields is answered from it.
        int64_t midnight = midnightSeconds(0, 0, 0);
    };
    thread_local Day last;
    if (tm.tm_year != last.year || tm.tm_mon != last.month || tm.tm_mday != last.day)
        last = {tm.tm_year, tm.tm_mon, tm.tm_mday,
                midnightSeconds(tm.tm_year, tm.tm_mon, tm.tm_mday)};
    return time_t(last.midnight + int64_t(tm.tm_hour) * 3600 + int64_t(tm.tm_min) * 60 + tm.tm_sec);
}

// Two-digit UTCTime years: 00-49 are 2000-2049, 50-99 are 1950-1999.
int utcYearToTm(int yy) {
    // tm_year counts from 1900: 49 becomes 149 for 2049, and 50 stays 50 for 1950.
    return yy < 50 ? yy + 100 : yy;
}

// Microseconds of up to six fraction digits, right-padded with zeros.
int64_t fractionMicros(const char* digits, size_t n) {
    int64_t v = 0;
    // "5" gives 500000 and "05" gives 50000. With n = 0 the pointer is not read, so it may be
    // null.
    for (size_t i = 0; i < 6; ++i)
        v = v * 10 + (i < n ? digits[i] - '0' : 0);
    return v;
}

// strftime into a string; an output too large for a generous bound comes back empty.
std::string strftimeString(const char* format, const struct tm& tm) {
    if (!*format)
        return {};
    // 64 bytes for each format character and 64 more: "%x %H:%M:%S" has 11 characters and gets
    // 768. strftime returns 0 when the output does not fit, which resize turns into an empty
    // string.
    std::string out(64 * (std::strlen(format) + 1), '\0');
    size_t n = strftime(out.data(), out.size(), format, &tm);
    out.resize(n);
    return out;
}

// Where ".fraction" goes: right after the first "%S" conversion, else after the first "%T";
// npos when the format has neither.
size_t fractionInsertPoint(const char* format) {
    size_t afterT = std::string::npos;
    for (size_t i = 0; format[i]; ++i) {
        if (format[i] != '%' || !format[i + 1])
            continue;
        char c = format[i + 1];
        // Returns at once, so a "%S" wins even over a "%T" that stands before it.
        if (c == 'S')
            return i + 2;
        if (c == 'T' && afterT == std::string::npos)
            afterT = i + 2;
        // In "%%S" the second percent sign must not pair with the S, which is plain text there.
        ++i;  // "%%" and every other conversion are skipped whole
    }
    return afterT;
}

char* newTextOf(const std::string& s) {
    // At least newTextSize bytes even for a short text, more when the text needs it; the caller
    // frees the array with delete[].
    auto* out = new char[std::max(newTextSize, s.size() + 1)];
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// The fields of a time text, read strictly: every digit position must hold a digit.
struct Parsed {
    struct tm tm {};
    int64_t offset = 0;  // seconds east of UTC
    // Points into the parsed input without a terminator, so it is valid only with fractionDigits
    // and while that input lives.
    const char* fraction = nullptr;
    size_t fractionDigits = 0;
};

// body [ "." digits ] [ "Z" | ("+" | "-") hhmm ], nothing after; the body has 14 digits for a
// GeneralizedTime and 10 or 12 for a UTCTime.
bool parseStrict(const char* s, size_t n, bool generalized, Parsed* out) {
    // The count of leading digits alone tells the form, and checking it first keeps the
    // fixed-position reads below inside the input.
    size_t body = 0;
    while (body < n && isDigit(s[body]))
        ++body;
    struct tm& tm = out->tm;
    const char* p = s;
    if (generalized) {
        if (body != 14)
            return false;
        tm.tm_year = digitsValue(p, 4) - 1900;
        p += 4;
    } else {
        if (body != 10 && body != 12)
            return false;
        tm.tm_year = utcYearToTm(digitsValue(p, 2));
        p += 2;
    }
    tm.tm_mon = digitsValue(p, 2) - 1;
    tm.tm_mday = digitsValue(p + 2, 2);
    tm.tm_hour = digitsValue(p + 4, 2);
    tm.tm_min = digitsValue(p + 6, 2);
    // The 10-digit form ends with the minutes.
    tm.tm_sec = body == 10 ? 0 : digitsValue(p + 8, 2);

    size_t i = body;
    if (i < n && s[i] == '.') {
        size_t start = ++i;
        while (i < n && isDigit(s[i]))
            ++i;
        out->fraction = s + start;
        // Digits after the sixth are accepted but not counted, as the value is kept in
        // microseconds.
        out->fractionDigits = std::min<size_t>(i - start, 6);
    }
    // A text without a zone mark counts as UTC, since offset stays 0.
    if (i == n)
        return true;
    if (s[i] == 'Z')
        return i + 1 == n;
    if (s[i] != '+' && s[i] != '-')
        return false;
    if (n - i != 5)
        return false;
    for (size_t k = i + 1; k < n; ++k)
        if (!isDigit(s[k]))
            return false;
    // "+0130" gives 3600 + 1800 = 5400. The caller subtracts it, so 12:00:00+0130 is 10:30:00 UTC.
    int64_t amount = digitsValue(s + i + 1, 2) * 3600 + digitsValue(s + i + 3, 2) * 60;
    out->offset = s[i] == '+' ? amount : -amount;
    return true;
}

// The lenient reading of the text setters: zone marks cut the text, then sscanf reads what it
// finds and missing fields stay zero. Returns UTC seconds; work is cut in place.
time_t parseLenient(char* work, bool generalized) {
    int64_t offset = 0;
    int h = 0, m = 0;
    // Each mark found ends the string there, so the later searches and the field reads see only
    // what stands before it.
    if (char* p = std::strchr(work, '+')) {
        std::sscanf(p + 1, "%2d%2d", &h, &m);
        offset = int64_t(h) * 3600 + int64_t(m) * 60;
        *p = '\0';
    }
    if (char* p = std::strchr(work, '-')) {
        h = m = 0;
        std::sscanf(p + 1, "%2d%2d", &h, &m);
        offset -= int64_t(h) * 3600 + int64_t(m) * 60;
        *p = '\0';
    }
    if (char* p = std::strchr(work, 'Z'))
        *p = '\0';
    struct tm tm {};
    int year = 0, month = 0;
    if (generalized) {
        // A fraction needs no handling: the reads stop before the point, and
        // setGeneralizedTimeText has already taken its digits.
        std::sscanf(work, "%4d%2d%2d%2d%2d%2d", &year, &month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec);
        tm.tm_year = year - 1900;
    } else {
        if (std::strlen(work) == 10)
            std::sscanf(work, "%2d%2d%2d%2d%2d", &year, &month, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min);
        else
            std::sscanf(work, "%2d%2d%2d%2d%2d%2d", &year, &month, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec);
        tm.tm_year = utcYearToTm(year);
    }
    // A missing month becomes -1 and a missing day 0, which timegm carries backwards: "2024" alone
    // gives 30 November 2023.
    tm.tm_mon = month - 1;
    return timegm(&tm) - time_t(offset);
}

}  // namespace

// Starts as the epoch in UTCTime form, with text and seconds in agreement.
Time::Time() : tag(tagUtcTime), seconds(0), microseconds(0) {
    std::strcpy(text, "700101000000Z");
    fraction[0] = '\0';
}

Time::~Time() = default;

Time* Time::clone() const {
    return new Time(*this);
}

Time* Time::nowUtc() {
    auto* t = new Time;
    t->setUtcTime(currentSeconds());
    return t;
}

Time* Time::nowGeneralized() {
    auto* t = new Time;
    t->setGeneralizedTime(currentSeconds(), 0);
    return t;
}

time_t Time::currentSeconds() {
    return time(nullptr);
}

char* Time::getText() const {
    return newTextOf(text);
}

void Time::setText(const char* chars, size_t n) {
    // Cuts a longer text to maxTextLength; chars needs no terminator.
    n = std::min(n, maxTextLength);
    std::memcpy(text, chars, n);
    text[n] = '\0';
}

// Leaves the tag alone, so after a failed decode it is the one found in the buffer. The -1 is the
// value the numeric setters treat as unset.
void Time::setFailed() {
    std::strcpy(text, failedText);
    fraction[0] = '\0';
    seconds = -1;
    microseconds = 0;
}

// ---- Setting from numbers -----------------------------------------------------------------------

void Time::setUtcTime(time_t t) {
    seconds = t;
    microseconds = 0;
    fraction[0] = '\0';
    struct tm tm;
    // -1 stands for "no time", as time functions return it on failure; the tag then keeps its
    // former value.
    if (t == -1 || !gmtime_r(&t, &tm)) {
        std::strcpy(text, unsetText);
        return;
    }
    tag = tagUtcTime;
    strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
}

void Time::setGeneralizedTime(time_t t, int64_t micros) {
    seconds = t;
    struct tm tm;
    // A year of more than four digits has no GeneralizedTime text.
    if (t == -1 || !gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        std::strcpy(text, unsetText);
        fraction[0] = '\0';
        return;
    }
    tag = tagGeneralizedTime;
    // Zero, negative or too large microseconds count as no fraction.
    if (micros <= 0 || micros > 999999) {
        microseconds = 0;
        fraction[0] = '\0';
        strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
        return;
    }
    microseconds = micros;
    // The precision pads with leading zeros, which carry the value: 50000 prints as "050000", and
    // dropping the trailing zeros, as DER demands, leaves "05".
    std::snprintf(fraction, sizeof fraction, "%.6ld", long(micros));
    for (size_t n = std::strlen(fraction); n > 0 && fraction[n - 1] == '0'; --n)
        fraction[n - 1] = '\0';
    size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%sZ", fraction);
}

void Time::truncateToDay() {
    // The second modulo keeps the remainder positive before 1970: for -1 it is 86399, so the day
    // starts at -86400. The setters below also clear the fraction.
    time_t day = seconds - ((seconds % 86400) + 86400) % 86400;
    if (tag == tagGeneralizedTime)
        setGeneralizedTime(day, 0);
    else
        setUtcTime(day);
}

void Time::addDateTime(int years, int months, int days, int hours, int minutes, int secs) {
    struct tm tm;
    if (!gmtime_r(&seconds, &tm))
        return;
    // The sums go into a local copy, so an overflow in any field returns with the time unchanged.
    int* fields[] = {&tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec};
    int amounts[] = {years, months, days, hours, minutes, secs};
    for (int i = 0; i < 6; ++i)
        if (__builtin_add_overflow(*fields[i], amounts[i], fields[i]))
            return;
    // timegm brings fields outside their range back into the calendar: 31 January 2024 plus one
    // month is 31 February, which becomes 2 March.
    time_t t = timegm(&tm);
    if (tag == tagGeneralizedTime)
        setGeneralizedTime(t, microseconds);
    else
        setUtcTime(t);
}

void Time::addDate(int years, int months, int days) {
    addDateTime(years, months, days, 0, 0, 0);
}

void Time::addTime(int hours, int minutes, int secs) {
    addDateTime(0, 0, 0, hours, minutes, secs);
}

// ---- Setting from text --------------------------------------------------------------------------

void Time::setUtcTimeText(const char* input) {
    if (!input)
        return;
    char work[maxUtcTextLength + 1];
    size_t n = strnlen(input, maxUtcTextLength);
    std::memcpy(work, input, n);
    work[n] = '\0';
    // The text is stored before parseLenient runs, because that call cuts work at the zone mark.
    setText(work, n);
    // Only a text without any zone mark gets the "Z"; text must have room for it after
    // maxUtcTextLength characters.
    if (!std::strpbrk(work, "+-Z"))
        std::strcat(text, "Z");
    tag = tagUtcTime;
    fraction[0] = '\0';
    microseconds = 0;
    seconds = parseLenient(work, false);
}

void Time::setGeneralizedTimeText(const char* input) {
    if (!input)
        return;
    char work[maxTextLength + 1];
    size_t n = strnlen(input, maxTextLength);
    std::memcpy(work, input, n);
    work[n] = '\0';

    // Index of the first zone mark, or n when there is none; the point is then searched only
    // before it.
    size_t zone = std::strcspn(work, "+-Z");
    const char* dot = static_cast<const char*>(std::memchr(work, '.', zone));
    size_t dateEnd = dot ? size_t(dot - work) : zone;
    size_t digits = 0;
    if (dot)
        while (digits < 6 && dot + 1 + digits < work + zone && isDigit(dot[1 + digits]))
            ++digits;
    // "20240101120000.1200Z" gives 120000 microseconds, the fraction "12" and the text
    // "20240101120000.12Z".
    microseconds = dot ? fractionMicros(dot + 1, digits) : 0;
    if (dot)
        std::memcpy(fraction, dot + 1, digits);
    fraction[dot ? digits : 0] = '\0';
    for (size_t k = std::strlen(fraction); k > 0 && fraction[k - 1] == '0'; --k)
        fraction[k - 1] = '\0';

    // Rebuilt text: the date as given, the fraction in DER form, then the zone (or "Z"), cut so
    // that it fits.
    std::string suffix = fraction[0] ? std::string(".") + fraction : std::string();
    suffix += zone < n ? std::string(work + zone, n - zone) : std::string("Z");
    // When space runs short the date loses characters, not the fraction or the zone.
    size_t keep = std::min(dateEnd, maxTextLength - std::min(suffix.size(), maxTextLength));
    std::string built = std::string(work, keep) + suffix;
    setText(built.c_str(), built.size());

    tag = tagGeneralizedTime;
    // Comes last because it cuts work, from which the zone suffix was taken above.
    seconds = parseLenient(work, true);
}

void Time::setUtcDateText(const char* input) {
    if (!input)
        return;
    // Takes at most six characters, yymmdd, and sets midnight UTC: "240229" becomes
    // "240229000000Z".
    std::string day(input, strnlen(input, 6));
    setUtcTimeText((day + "000000Z").c_str());
}

void Time::setGeneralizedDateText(const char* input) {
    if (!input)
        return;
    // As for the UTC date, but with eight characters, yyyymmdd.
    std::string day(input, strnlen(input, 8));
    setGeneralizedTimeText((day + "000000Z").c_str());
}

// ---- Comparisons --------------------------------------------------------------------------------

namespace {

// -1, 0 or 1 as a is earlier than, equal to or later than b.
int order(time_t as, int64_t au, time_t bs, int64_t bu) {
    // Microseconds count forward from the second, also before 1970, so they matter only between
    // equal seconds.
    if (as != bs)
        return as < bs ? -1 : 1;
    if (au != bu)
        return au < bu ? -1 : 1;
    return 0;
}

unsigned char truth(bool b) {
    // True is 255, not 1, so callers should test for nonzero.
    return b ? 255 : 0;
}

}  // namespace

unsigned char Time::isAfter(const Time* other) const {
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) > 0);
}

unsigned char Time::isBefore(const Time* other) const {
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) < 0);
}

unsigned char Time::isNotAfter(const Time* other) const {
    // A null other gives 0 in each of these comparisons, so this is not simply the negation of
    // isAfter, nor differs that of equals.
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) <= 0);
}

unsigned char Time::isNotBefore(const Time* other) const {
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) >= 0);
}

unsigned char Time::equals(const Time* other) const {
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) == 0);
}

unsigned char Time::differs(const Time* other) const {
    return truth(other && order(seconds, microseconds, other->seconds, other->microseconds) != 0);
}

// ---- Display ------------------------------------------------------------------------------------

std::string Time::formatted(const char* format, Form form) const {
    struct tm tm;
    if (!format || !(form == Form::gmt ? gmtime_r(&seconds, &tm) : localtime_r(&seconds, &tm)))
        return {};
    size_t at = fraction[0] ? fractionInsertPoint(format) : std::string::npos;
    if (at == std::string::npos)
        return strftimeString(format, tm);
    // strftime knows no fraction, so the format is split after the seconds and the halves are
    // converted apart: "%H:%M:%S" with fraction "5" gives "12:00:00.5".
    return strftimeString(std::string(format, at).c_str(), tm) + "." + fraction +
           strftimeString(format + at, tm);
}

void Time::formatInto(char* area, size_t size, const char* format, Form form) const {
    if (!area || size == 0)
        return;
    std::string s = formatted(format, form);
    // Cuts the text to fit and leaves room for the terminator.
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(area, s.data(), n);
    area[n] = '\0';
}

char* Time::formatNew(const char* format, Form form) const {
    return newTextOf(formatted(format, form));
}

char* Time::formatWithZone(const char* format, Form form) const {
    // The local name is the zone as set, not the abbreviation in force at that date: under "CET" a
    // summer time also shows "CET".
    return newTextOf(formatted(format, form) + " " + (form == Form::gmt ? "GMT" : zoneName()));
}

void Time::formatGmt(char* area, size_t size, const char* format) const {
    formatInto(area, size, format, Form::gmt);
}

void Time::formatLocal(char* area, size_t size, const char* format) const {
    formatInto(area, size, format, Form::local);
}

char* Time::formatGmtNew(const char* format) const {
    return formatNew(format, Form::gmt);
}

char* Time::formatLocalNew(const char* format) const {
    return formatNew(format, Form::local);
}

char* Time::getLocalText() const {
    return formatWithZone("%x %H:%M:%S", Form::local);
}

char* Time::getGmtText() const {
    return formatWithZone("%x %H:%M:%S", Form::gmt);
}

char* Time::getLocalDate() const {
    return formatNew("%Y%m%d", Form::local);
}

char* Time::getLocalShortDate() const {
    return formatNew("%y%m%d", Form::local);
}

char* Time::getLocalClock() const {
    return formatWithZone("%H:%M:%S", Form::local);
}

char* Time::getGmtClock() const {
    return formatWithZone("%H:%M:%S", Form::gmt);
}

char* Time::getLocalDay() const {
    return formatWithZone("%x", Form::local);
}

char* Time::getGmtDay() const {
    return formatWithZone("%x", Form::gmt);
}

// ---- Time zone ----------------------------------------------------------------------------------

void Time::initTimeZone() {
    const char* tz = std::getenv("TZ");
    // A zone given by the environment is kept; an unset or empty one becomes CET.
    if (tz && *tz) {
        zoneSetting() = std::string(zonePrefix) + tz;
        tzset();
    } else {
        zoneSetting() = std::string(zonePrefix) + "CET";
        useZone("CET");
    }
    // Takes the date format from the environment, which decides what "%x" prints in the display
    // texts.
    std::setlocale(LC_TIME, "");
}

void Time::setZoneSetting(const char* setting) {
    if (!setting)
        return;
    // Must precede useZone, since zoneName reads the stored setting: "TZ=UTC" is stored whole and
    // "UTC" goes into the environment.
    zoneSetting() = setting;
    useZone(zoneName());
}

char* Time::getZoneSetting() {
    return newTextOf(zoneSetting());
}

// ---- DER ----------------------------------------------------------------------------------------

void Time::encode(Buffer* buffer) const {
    // Only the text is written, so it must already carry the fraction and the zone.
    buffer->writeTextTagged(text, tag);
}

uint32_t Time::encodedLength(Buffer* buffer) const {
    uint32_t n = uint32_t(std::strlen(text));
    return buffer->headerLength(tag, n) + n;
}

int Time::decode(Buffer* buffer) {
    unsigned char t;
    uint32_t declared;
    const unsigned char* content = nullptr;
    uint32_t n = 0;
    if (!buffer->peekHeader(&t, &declared)) {
        setFailed();
        return 0;
    }
    tag = t;
    // A text above maxTextLength is refused here, so setText below cannot cut it.
    if (t == tagNull || !buffer->readOctetStringTaggedInPlace(&content, &n, t) || !content ||
        n > maxTextLength) {
        setFailed();
        return 0;
    }
    const char* chars = reinterpret_cast<const char*>(content);
    Parsed p;
    // Every tag other than GeneralizedTime is read in the UTCTime form. The fields go into p
    // first, so a bad text leaves no half-set time behind.
    if (!parseStrict(chars, n, t == tagGeneralizedTime, &p)) {
        setFailed();
        return 0;
    }
    setText(chars, n);
    // memcpy must not be given a null pointer even for zero bytes, hence the empty string.
    // Trailing zeros stay, unlike in setGeneralizedTimeText, so encoding again repeats the
    // received characters.
    std::memcpy(fraction, p.fraction ? p.fraction : "", p.fractionDigits);
    fraction[p.fractionDigits] = '\0';
    microseconds = fractionMicros(p.fraction, p.fractionDigits);
    seconds = utcSeconds(p.tm) - time_t(p.offset);
    return 1;
}
