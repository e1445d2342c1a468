// Where daemons listen: a folder of the user's, mode 0700, "tokend" inside $XDG_RUNTIME_DIR or
// else /tmp/tokend-<uid>. A folder that is a symbolic link, belongs to someone else or is open to
// others is refused, never repaired. One socket per daemon and reader: "<daemon>@<reader>",
// the reader name percent-encoded (no "/" or blank reaches the file name).
#pragma once

#include <string>

namespace nexa::tokend {

// The checked folder, made when create is set and it is missing; throws Security::UnixError.
std::string socketFolder(bool create);

std::string socketName(const std::string& daemon, const std::string& reader);

}  // namespace nexa::tokend
