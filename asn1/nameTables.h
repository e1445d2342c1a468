// The engine's tables for names: attribute-type OIDs with, row by row, their short keys (DN
// strings, XML element names, names from text) and their Italian labels. Rows 15 to 23 repeat OIDs
// of earlier rows under other keys: a lookup by OID always stops at the earlier row, a lookup by
// key accepts both spellings.
#pragma once

constexpr int nameTableRows = 24;

extern const char* const nameOidTable[nameTableRows];
extern const char* const nameKeyTable[nameTableRows];
extern const char* const nameLabelTable[nameTableRows];
