// Dates as display texts, and detaching a process from its terminal. Every text returned is a new[]
// array that the caller releases with delete[].
#pragma once

#include <ctime>

// "dd.mm.yyyy hh:mm:ss" of a broken-down time (month 1-12, four-digit year).
char* formatDateTime(const struct tm* time);
// The current local time as "dd/mm/yyyy hh:mm:ss".
char* currentDateTimeText();
// "ddmmyyyyhhmmss" as "dd.mm.yyyy hh:mm:ss"; null for a null text or one of fewer than 14
// characters.
char* compactDateTimeToText(const char* compact);
// "ddmmyyyy" as "dd.mm.yyyy"; null for a null text or one of fewer than 8 characters.
char* compactDateToText(const char* compact);

// Standard input, output and error become /dev/null and the process leads a new process group;
// the result of setpgid.
int detachFromTerminal();
