/*
 * Turns times and packed digit strings into readable texts, and cuts a process off from its
 * terminal. Broken-down times pass through one snprintf helper, packed texts through one that
 * copies groups of characters and puts separators between them. The latter checks length alone, so
 * non-digits are copied as they are.
 */
#include "dateText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t dateTimeArea = 300;

char* dateTimeText(const char* format, const struct tm& t) {
    char* text = new char[dateTimeArea];
    // A format must take day, month, year, hour, minute and second as six ints in this order;
    // tm_mon 5 and tm_year 124 give 6 and 2024.
    snprintf(text, dateTimeArea, format, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
             t.tm_min, t.tm_sec);
    return text;
}

// The groups of the compact text, each given by its length, joined by the separators that follow
// them; null when the text is shorter than the groups together.
char* regroup(const char* compact, const int* sizes, const char* separators, size_t groups) {
    size_t total = 0;
    for (size_t i = 0; i < groups; ++i)
        total += size_t(sizes[i]);
    if (!compact || strnlen(compact, total) < total)
        return nullptr;
    // One separator fewer than groups, plus the terminator: 14 + 6 = 20 bytes for a full date and
    // time.
    char* text = new char[total + groups];
    char* out = text;
    for (size_t i = 0; i < groups; ++i) {
        memcpy(out, compact, size_t(sizes[i]));
        out += sizes[i];
        compact += sizes[i];
        if (i + 1 < groups)
            *out++ = separators[i];
    }
    *out = '\0';
    return text;
}

}  // namespace

char* formatDateTime(const struct tm* time) {
    return dateTimeText("%.2d.%.2d.%d %.2d:%.2d:%.2d", *time);
}

char* currentDateTimeText() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return dateTimeText("%.2d/%.2d/%d %.2d:%.2d:%.2d", local);
}

char* compactDateTimeToText(const char* compact) {
    static const int sizes[] = {2, 2, 4, 2, 2, 2};
    return regroup(compact, sizes, ".. ::", 6);
}

char* compactDateToText(const char* compact) {
    static const int sizes[] = {2, 2, 4};
    return regroup(compact, sizes, "..", 3);
}

int detachFromTerminal() {
    // With 0 closed first, open gets the lowest free descriptor, 0, which is then copied to 1 and
    // 2.
    close(0);
    close(1);
    close(2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 1);
    dup2(in, 2);
    return setpgid(0, 0);
}
