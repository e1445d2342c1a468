/* The token-daemon header as a C11 daemon includes it: the layout checks run at compile time, and
   the table's type is usable from C. */
#include "pkcs11/module/tokend_interface.h"

size_t TokendInterfaceEntriesFromC(void) {
    return sizeof(TC_INTERFACE) / sizeof(TC_Sign_fn);
}
