// KORMAS keeps no trace log: its diagnostics go to the debug output only (syslog or standard
// error), so the records of the shared secure-messaging codec go nowhere, whatever folder exists.
#include "pkcs11/core/clog.h"

extern "C" void cLogTraceRecord(const char*, size_t) {}
