/*
 * Adds an access-method test and a decoder to PkiList; decoding goes through decodeDefinite,
 * unlike the attribute sets, so an indefinite-length SEQUENCE is not accepted.
 */
#include "AuthorityInfoAccessSyntax.h"

AuthorityInfoAccessSyntax::AuthorityInfoAccessSyntax() = default;

AuthorityInfoAccessSyntax::AuthorityInfoAccessSyntax(const AccessDescription* element)
    : PkiList(element) {}

AuthorityInfoAccessSyntax::~AuthorityInfoAccessSyntax() = default;

unsigned char AuthorityInfoAccessSyntax::hasAccessMethodAt(int i, const char* oidText) const {
    return testAt(i, &AccessDescription::hasAccessMethod, oidText);
}

int AuthorityInfoAccessSyntax::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
