// Lowest layer of the rvpdf library: result codes and error lines, allocation, text and number
// routines.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of every fallible operation: 0 success, -1 a fresh error, any other value a code passed
// up.
typedef int rvpdf_error;

// Where a composed error or warning line goes. The library prints nothing; a program (or a test)
// may install a sink to see the lines. The sink never changes a result.
enum rvpdf_report_kind { RVPDF_REPORT_ERROR = 0, RVPDF_REPORT_WARNING = 1, RVPDF_REPORT_LOG = 2 };
typedef void (*rvpdf_report_sink)(void* ctx, int kind, const char* location, const char* message);
void rvpdf_set_report_sink(rvpdf_report_sink sink, void* ctx);

#define RVPDF_LINE_SIZE 160
#define RVPDF_ERROR_LINES 25

// Source location of the caller, for the functions that take file, line and function.
#define RVPDF_HERE __FILE__, __LINE__, __func__

rvpdf_error rvpdf_throw(const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
rvpdf_error rvpdf_rethrow(const char* file, int line, const char* func, rvpdf_error cause,
                          const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void rvpdf_catch(const char* file, int line, const char* func, rvpdf_error cause, const char* fmt,
                 ...) __attribute__((format(printf, 5, 6)));
rvpdf_error rvpdf_throw_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
rvpdf_error rvpdf_rethrow_plain(rvpdf_error cause, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void rvpdf_catch_plain(rvpdf_error cause, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void rvpdf_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rvpdf_flush_warnings();
int rvpdf_error_count();
const char* rvpdf_error_line(int n);

// Programming errors stop the process, in every build type.
[[noreturn]] void rvpdf_assert_fail(const char* cond, const char* file, int line);
#define RVPDF_ASSERT(cond) ((cond) ? (void)0 : rvpdf_assert_fail(#cond, __FILE__, __LINE__))

// Log hook of the PAdES layer.
void rvpades_log(int level, const char* tag, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Allocation: exhaustion and size overflow end the process.
void* rvpdf_malloc(int size);
void* rvpdf_malloc_array(int n, int size);
void* rvpdf_realloc_array(void* p, int n, int size);
void rvpdf_free(void* p);
char* rvpdf_strdup(const char* s);
void* rvpdf_zalloc(void* opaque, unsigned items, unsigned size);
void rvpdf_zfree(void* opaque, void* p);

// Text routines.
char* rvpdf_strsep(char** cursor, const char* delims);
size_t rvpdf_strlcpy(char* dst, const char* src, size_t size);
size_t rvpdf_strlcat(char* dst, const char* src, size_t size);
int rvpdf_chartorune(int* rune, const char* str);
int rvpdf_runetochar(char* str, int rune);
int rvpdf_runelen(int c);

// Value of a hexadecimal digit, or -1.
int rvpdf_hex_value(int c);

// Numbers in PDF syntax, read without the process locale. Integers saturate at the 32-bit range.
int rvpdf_atoi(const char* s);
double rvpdf_atof(const char* s);
// Writes v as "%.*f" does in the C locale, whatever the process locale, terminated; returns the
// length, 0 when size is too small. RVPDF_NUMBER_SIZE holds any float and any page coordinate.
int rvpdf_ftoa(char* buf, int size, double v, int decimals);
#define RVPDF_NUMBER_SIZE 64
