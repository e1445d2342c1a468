// The bridge's level-filtered trace functions over the middleware's enciphered trace log, which
// the bridge names after itself ("Tavrin.<date>.pid_<PID>.log.bin" in /sc-log, or in
// NEXA_TRACE_DIR when that is an absolute path).
#pragma once

// The lowest level written: 1 at start; the configuration's debug_level replaces it.
extern int currentLogLevel;

// Gives the trace log the bridge's identity; to be called before the first line.
void hid_TraceIdentity();
// One line of printf-formatted text (cut at 8191 bytes) when level >= currentLogLevel.
void hid_EncTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "label: " and the block, every byte escaped, when level >= currentLogLevel.
void hid_EncTraceMem(int level, const char* label, const void* data, long length);
