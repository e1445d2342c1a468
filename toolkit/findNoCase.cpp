/*
 * Tries needle at each position of haystack in turn, folding both sides with toupper.
 */
#include "findNoCase.h"

#include <cctype>
#include <cstring>

const char* findNoCase(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*haystack || !*needle)
        return nullptr;
    size_t h = std::strlen(haystack);
    size_t n = std::strlen(needle);
    // A needle longer than the haystack never enters the loop: n = 5 and h = 3 give 5 <= 3.
    for (size_t start = 0; start + n <= h; ++start) {
        size_t k = 0;
        while (k < n && std::toupper((unsigned char)haystack[start + k]) ==
                            std::toupper((unsigned char)needle[k]))
            ++k;
        if (k == n)
            return haystack + start;
    }
    return nullptr;
}

char* findNoCase(char* haystack, const char* needle) {
    return const_cast<char*>(findNoCase(static_cast<const char*>(haystack), needle));
}
