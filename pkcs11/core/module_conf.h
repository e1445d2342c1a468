// Settings of the configuration file that sits beside the loaded object: its path followed by
// ".conf", lines of the form "key=value".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nexa {

// The path of the configuration file, empty when the object's own path is unknown.
std::string ModuleConfPath();

// The value of the last line that starts with "key=", without surrounding blanks; nothing when
// the file or the key is missing. Reading never traces, so it may run under the trace-log lock.
std::optional<std::string> ReadModuleSetting(std::string_view key);

} // namespace nexa
