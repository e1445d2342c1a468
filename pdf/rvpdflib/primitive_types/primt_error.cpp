// Error lines of the library: composed per call and handed to the report sink, if one is set.
#include "primt_base.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Formats printf-style errors, warnings and log lines and passes them to a single sink together
// with its context pointer. The error and warning functions wrap their arguments in a va_list and
// go through report(), while rvpades_log composes its own location. Without a sink the text is
// dropped, but the throw and rethrow functions still return their code, so control flow does not
// depend on reporting. No line is kept for later reading.
rvpdf_report_sink g_sink = nullptr;
void* g_sink_ctx = nullptr;

// Read-only in practice: callers may look at it, nothing writes it.
const char g_error_lines[RVPDF_ERROR_LINES][RVPDF_LINE_SIZE] = {};

// The module path as "rvpdflib/objects/xref": from the library folder on, without the extension.
void module_name(char* out, size_t size, const char* file) {
    // The first match counts: "/src/rvpdflib/objects/xref.cpp" gives "rvpdflib/objects/xref". A
    // path without the folder is kept from its start.
    const char* start = strstr(file, "rvpdflib/");
    if (!start)
        start = file;
    const char* dot = strrchr(start, '.');
    size_t len = dot ? size_t(dot - start) : strlen(start);
    // Cuts to size - 1 characters so the terminator fits; size must be at least 1.
    if (len >= size)
        len = size - 1;
    memcpy(out, start, len);
    out[len] = 0;
}

void report(int kind, const char* file, int line, const char* func, const char* fmt, va_list ap) {
    if (!g_sink)
        return;
    // Composed wide, then cut to the line size.
    char location[2 * RVPDF_LINE_SIZE] = "";
    char message[RVPDF_LINE_SIZE];
    // The plain variants pass a null file, which leaves the location empty.
    if (file) {
        char path[RVPDF_LINE_SIZE];
        module_name(path, sizeof path, file);
        snprintf(location, sizeof location, "%s:%d: %s(): ", path, line, func);
        // The sink gets at most RVPDF_LINE_SIZE - 1 characters; a shorter location already ended
        // at its own terminator.
        location[RVPDF_LINE_SIZE - 1] = 0;
    }
    vsnprintf(message, sizeof message, fmt, ap);
    g_sink(g_sink_ctx, kind, location, message);
}

}  // namespace

void rvpdf_set_report_sink(rvpdf_report_sink sink, void* ctx) {
    g_sink = sink;
    g_sink_ctx = ctx;
}

// Returns -1 so that a caller can report and return the error in one statement.
rvpdf_error rvpdf_throw(const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, file, line, func, fmt, ap);
    va_end(ap);
    return -1;
}

// Hands back cause unchanged, so the first error code travels up while each level adds its own
// line.
rvpdf_error rvpdf_rethrow(const char* file, int line, const char* func, rvpdf_error cause,
                          const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, file, line, func, fmt, ap);
    va_end(ap);
    return cause;
}

// The code is accepted but not printed, and nothing is returned: propagation ends at the caller.
void rvpdf_catch(const char* file, int line, const char* func, rvpdf_error, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, file, line, func, fmt, ap);
    va_end(ap);
}

rvpdf_error rvpdf_throw_plain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, nullptr, 0, nullptr, fmt, ap);
    va_end(ap);
    return -1;
}

rvpdf_error rvpdf_rethrow_plain(rvpdf_error cause, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, nullptr, 0, nullptr, fmt, ap);
    va_end(ap);
    return cause;
}

void rvpdf_catch_plain(rvpdf_error, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_ERROR, nullptr, 0, nullptr, fmt, ap);
    va_end(ap);
}

void rvpdf_warn(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(RVPDF_REPORT_WARNING, nullptr, 0, nullptr, fmt, ap);
    va_end(ap);
}

void rvpdf_flush_warnings() {}

int rvpdf_error_count() {
    return 0;
}

const char* rvpdf_error_line(int n) {
    if (n < 0 || n >= RVPDF_ERROR_LINES)
        return nullptr;
    return g_error_lines[n];
}

void rvpdf_assert_fail(const char* cond, const char* file, int line) {
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, cond);
    abort();
}

void rvpades_log(int, const char* tag, const char* func, int line, const char* fmt, ...) {
    if (!g_sink)
        return;
    char location[2 * RVPDF_LINE_SIZE];
    // The precision limits cap tag and func at 60 characters each, so a long name cannot crowd out
    // the line number.
    snprintf(location, sizeof location, "%.60s:%d: %.60s(): ", tag, line, func);
    location[RVPDF_LINE_SIZE - 1] = 0;
    char message[RVPDF_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    g_sink(g_sink_ctx, RVPDF_REPORT_LOG, location, message);
}
