// Settings of the configuration file that sits beside the loaded object: its path followed by
// ".conf", lines of the form "key=value".
//
// One rule for every key: a key counts only at the very start of a line, spelled exactly; its
// value is the rest of the line without the spaces, tabs, CR and LF around it; the last line of a
// key wins. A line is read up to 1023 bytes, the rest of a longer line being no line of its own.
// Only a regular file is read (a symbolic link to one is followed), and only as far as the size
// it has when it is opened: a FIFO, a device or a file that grows while it is read cannot hold
// the reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nexa {

// The path of the configuration file, empty when the object's own path is unknown.
std::string ModuleConfPath();

// The value of key in the configuration file at path; nothing when the file or the key is
// missing. Never traces, so it may run under the trace-log lock.
std::optional<std::string> ReadConfSetting(const char* path, std::string_view key);

// The same in the file at ModuleConfPath().
std::optional<std::string> ReadModuleSetting(std::string_view key);

// The bytes of exactly 2 * bytes hex digits (either case) into out; false for anything else.
bool ParseHex(std::string_view text, unsigned char* out, size_t bytes);

// A key setting of ModuleConfPath(): true and its bytes in out when the value is exactly
// 2 * bytes hex digits. The text read is wiped, and so is out when the value is malformed.
bool ReadHexSetting(std::string_view key, unsigned char* out, size_t bytes);

}  // namespace nexa
