// Settings of the configuration file that sits beside the loaded object: its path followed by
// ".conf", lines of the form "key=value".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nexa {

// The path of the configuration file, empty when the object's own path is unknown.
std::string ModuleConfPath();

// Calls apply with each line of the configuration file at path (newline included) that fits in
// 1023 bytes; the rest of a longer line is no line of its own, so no line costs more memory than
// that. False when the file cannot be opened. Never traces.
bool ForEachConfLine(const char* path, const std::function<void(const char*)>& apply);

// The value of the last line that starts with "key=", without surrounding blanks; nothing when
// the file or the key is missing. Reading never traces, so it may run under the trace-log lock.
std::optional<std::string> ReadModuleSetting(std::string_view key);

}  // namespace nexa
