// The settings files of NEXATOKEND: "key = value" lines of the *.conf files of its resource
// folder, and the test every file it reads or loads must pass.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

using Settings = std::vector<std::pair<std::string, std::string>>;

// Code or settings come only from an absolute path to a regular file owned by root or this user
// and writable by no one else.
bool trustedFile(const std::string& path);

// The lines of the folder's *.conf files in name order, the key and value trimmed (carriage
// returns stay); a file that is not trusted is skipped and handed to refused.
Settings readSettings(const std::string& folder,
                      const std::function<void(const std::string&)>& refused = {});
void wipeSettings(Settings& settings);
