// The engine's texts: the 110 Italian messages behind the status codes 5120-5229, and the
// information codes of its log with their levels. Both lookups answer every code.
#pragma once

#include <cstdarg>

class Logger;

constexpr int firstMessageCode = 5120;
constexpr int messageCount = 110;

// The message of a status code; a code outside 5120-5229 gets the text of 5120 ("Errore
// interno"). Placeholders such as "%s" stay in the text.
const char* engineMessage(int code);

struct EngineInfo {
    int code;
    int level;  // the usual level; 4677 is logged at 5 or 6 by its caller
    const char* text;
};

// The information code's entry; a code that is none gets {code, 7, "%s"}, so that a caller logging
// through it prints its argument as it is.
EngineInfo engineInfo(int code);

// One line of the engine's components to their logger: nothing without one or above its level;
// the text is formatted first (up to 2 KiB) and logged as it is.
void logEngineLine(Logger* logger, int level, int code, const char* format, va_list arguments);
