/* The standard streams as the module's own Lua sees them. Debian's static Lua library is built as
   position-independent executable code, which reads stdin, stdout and stderr straight from their
   addresses: inside a shared object those addresses are not known at link time. The module is
   linked with --wrap for the three names, so that every read of them in the module finds these
   copies, taken from the C library's variables when the module is loaded. */
#include <stdio.h>

__attribute__((visibility("hidden"))) FILE* __wrap_stdin;
__attribute__((visibility("hidden"))) FILE* __wrap_stdout;
__attribute__((visibility("hidden"))) FILE* __wrap_stderr;

extern FILE* __real_stdin;
extern FILE* __real_stdout;
extern FILE* __real_stderr;

__attribute__((constructor)) static void takeStandardStreams(void) {
    __wrap_stdin = __real_stdin;
    __wrap_stdout = __real_stdout;
    __wrap_stderr = __real_stderr;
}
