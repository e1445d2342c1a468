// The folders of the signing services: the private temporary folder of the user and the installed
// data folder (the trusted-CA list of the verification engine).
#pragma once

#include <string>

// A folder of mode 0700 made once per process under TMPDIR (else /tmp); its path ends with "/".
// Empty when it cannot be made.
const std::string& serviceTemporaryFolder();
// NEXA_DATA_DIR when set (ignored in a set-uid or set-gid process), else the installed folder.
std::string serviceDataFolder();
