// The daemon's debug log: the module's enciphered trace-log file format under the name
// "nexafil.tokend.pid_<PID>.log.bin" in the trace folder, one line per message:
// "<ctime> unknown[<pid>] <tag>: <message>". Never give it a PIN or deciphered bytes.
#pragma once

#include <cstddef>

void print_message(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "0x%02X " for each byte, then a line feed, as one more piece of text.
void print_dump(const unsigned char* bytes, size_t count);
