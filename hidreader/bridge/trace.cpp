#include "hidreader/bridge/trace.h"

#include "pkcs11/core/clog.h"

#include <cstdarg>
#include <cstdio>

int currentLogLevel = 1;

void hid_TraceIdentity() {
    cLogSetProgram("/sc-log", "Tavrin", "*");
}

void hid_EncTrace(int level, const char* format, ...) {
    if (level < currentLogLevel)
        return;
    char text[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    cLogTrace(text);
}

void hid_EncTraceMem(int level, const char* label, const void* data, long length) {
    if (level < currentLogLevel || length < 0 || length > 0x7FFFFFFF)
        return;
    cLogTracef("%s: %b", label, data, int(length));
}
