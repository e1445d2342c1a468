// Case-insensitive substring search.
#pragma once

// The first place in haystack where needle occurs, comparing characters after toupper; null when
// either is null or empty, or when there is no occurrence.
const char* findNoCase(const char* haystack, const char* needle);
char* findNoCase(char* haystack, const char* needle);
