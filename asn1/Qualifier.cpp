/*
 * Carries a policy qualifier as either a URI text or a user notice. The setters and decode() clear
 * the alternative they do not fill, and both output methods test the URI first, so length and
 * octets agree.
 */
#include "Qualifier.h"

#include "Buffer.h"
#include "UserNotice.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagIa5String = 22;
}

Qualifier::Qualifier() = default;

Qualifier::~Qualifier() = default;

Qualifier* Qualifier::clone() const {
    auto* copy = new Qualifier();
    copy->cPSuri = cPSuri;
    copy->userNotice.reset(cloneOf(userNotice));
    return copy;
}

void Qualifier::setCPSuri(const char* uri) {
    userNotice.reset();
    cPSuri.setText(tagIa5String, uri);
}

void Qualifier::setUserNotice(const UserNotice* notice) {
    cPSuri.clear();
    keepCopy(&userNotice, notice);
}

UserNotice* Qualifier::getUserNotice() const {
    return cloneOf(userNotice);
}

uint32_t Qualifier::encodedLength(Buffer* b) const {
    if (cPSuri.present())
        return cPSuri.encodedLength(b);
    // With neither alternative set the length is 0 and encode() writes nothing.
    return userNotice ? userNotice->encodedLength(b) : 0;
}

void Qualifier::encode(Buffer* b) const {
    if (cPSuri.present())
        cPSuri.encode(b);
    else if (userNotice)
        userNotice->encode(b);
}

int Qualifier::decode(Buffer* b) {
    userNotice.reset();
    cPSuri.clear();
    // Only the tag octet is looked at, not consumed. Anything but 22 is left for UserNotice to
    // accept or reject.
    if (b->peekByte() == tagIa5String)
        return cPSuri.read(b, tagIa5String);
    userNotice.reset(new UserNotice());
    return userNotice->decode(b);
}
