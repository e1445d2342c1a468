// The middleware's enciphered trace log. A file "nexafil.<date>_<time>.pid_<PID>.log.bin" in the
// folder "/log" (NEXA_TRACE_DIR when set to an absolute path) holds "Salted__", an 8-byte salt and
// then every byte ever traced, enciphered as one 3DES CFB-64 stream from the IV. Tracing happens
// only while that folder exists; nothing here reports a failure.
//
// Every line is written between cLogOpen and cLogClose, which hold the process-wide log lock; a
// writer must not trace again while it holds it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The log lock is one statically initialised mutex for the life of the process: these two
   exist for callers of the original interface and do nothing. */
void init_clog_mutex(void);
void close_clog_mutex(void);
void lock_clog_mutex(void);
void unlock_clog_mutex(void);

/* Names the log after another program of the middleware: its folder (used when NEXA_TRACE_DIR is
   not set), the start of the file name and a mark written before each line's tick count. */
void cLogSetProgram(const char* folder, const char* stem, const char* mark);

/* Names the file without a date: "<start><pid as %08X>.log.bin" in the same folder; null or
   empty: back to the stem, the date and the pid. */
void cLogSetFileName(const char* name);

/* Key, IV and salt of the log from now on, in place of the module's settings and defaults; a null
   one stays the module's. */
void cLogSetKeys(const unsigned char key[24], const unsigned char iv[8],
                 const unsigned char salt[8]);

/* 0 when a line traced now would certainly not be written (no log file open and its folder found
   missing within the last second): callers may then skip building their texts. */
int cLogActive(void);

/* Takes the log lock and the process's file lock, which every copy of this writer in the process
   shares, for one line (creating the file with its start text).
   The file stays open between lines while its path still names it; a removed, replaced or
   rotated file is opened anew under the same checks. */
void cLogOpen(void);
/* Writes what the line holds, releases the file lock and the log lock. */
void cLogClose(void);
/* Enciphers and appends length bytes (-1: a NUL-terminated text); 0 when the file is not open. */
int cLogPutmem(const void* data, int length);
void cLogChar(char c);

/* One line: "[ticks] " (processor-clock ticks since the log started), the text, "\n". */
void cLogTrace(const char* text);
/* The same for text of the given length, which may hold NUL bytes. */
void cLogTraceMem(const char* text, size_t length);
/* "[ticks] " and the text, without a line end of its own (for writers whose texts carry it). */
void cLogTraceRecord(const char* text, size_t length);
/* One line built from format: %d (int), %x (unsigned int, as 0x and lower-case hex), %s (text, in
   double quotes), %p (const void *, int length: bytes in double quotes), %b (the same with every
   byte escaped), %% (a "%"); capital letters alike. Inside quotes bytes outside 0x20..0x7E are
   written as \xNN. A "%" before any other character is written as it stands. */
void cLogTracef(const char* format, ...);

#ifdef __cplusplus
}
#endif
