/*
 * Picks the time-stamp service's address and check account at each call; a variable that is set
 * but empty counts as unset, so it cannot switch off a built-in value.
 */
#include "tsaSettings.h"

#include <cstdlib>

namespace {

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string tsaServiceUrl() {
    std::string built = NEXA_TSA_URL;
    const std::string host = NEXA_TSA_HOST;
    if (built.empty() && !host.empty())
        built = "http://" + host + "/cdie/DtsService";
    return environmentOr("NEXA_TSA_URL", built);
}

std::string tsaVerifyUser() {
    return environmentOr("NEXA_TSA_VERIFY_USER", NEXA_TSA_VERIFY_USER);
}
