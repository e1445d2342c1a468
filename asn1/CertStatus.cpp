/*
 * Keeps an OCSP certificate status as the tag of the chosen alternative plus optional revocation
 * details. The tag alone decides what is counted, written and read; held details matter only while
 * it is the revoked one. Decoding looks at the next tag first and then lets the matching reader
 * take the whole element.
 */
#include "CertStatus.h"

#include "Buffer.h"
#include "RevokedInfo.h"
#include "ownedCopy.h"

CertStatus::CertStatus() = default;

CertStatus::~CertStatus() = default;

CertStatus* CertStatus::clone() const {
    auto* copy = new CertStatus();
    copy->choice = choice;
    copy->revokedInfo.reset(cloneOf(revokedInfo));
    return copy;
}

RevokedInfo* CertStatus::getRevokedInfo() const {
    return cloneOf(revokedInfo);
}

void CertStatus::setRevoked(const RevokedInfo* info) {
    choice = revoked;
    keepCopy(&revokedInfo, info);
}

uint32_t CertStatus::encodedLength(Buffer* b) const {
    if (choice == good || choice == unknown)
        return 2;
    // The tagged form is as long as the plain SEQUENCE, since both tags take one byte. Without
    // details only an empty header is counted, matching the A1 00 that encode writes.
    if (choice == revoked)
        return revokedInfo ? revokedInfo->encodedLength(b) : b->headerLength(revoked, 0);
    return 0;
}

void CertStatus::encode(Buffer* b) const {
    if (choice == good || choice == unknown)
        b->writeNullTagged(choice);
    else if (choice == revoked && revokedInfo)
        revokedInfo->encodeTagged(b, revoked);
    else if (choice == revoked)
        b->writeHeader(revoked, 0);
}

int CertStatus::decode(Buffer* b) {
    unsigned char tag;
    uint32_t length;
    if (!b->peekHeader(&tag, &length))
        return 0;
    // Stored before it is checked: after a failed decode of tag 30 the choice is 30, for which
    // encode writes nothing and encodedLength gives 0.
    choice = tag;
    if (tag == good || tag == unknown)
        return b->readNullTagged(tag);
    if (tag != revoked)
        return 0;
    revokedInfo.reset(new RevokedInfo());
    return revokedInfo->decodeTagged(b, revoked);
}
