/*
 * Holds a distribution point's name as one of two alternatives and reads or writes it under that
 * alternative's implicit tag. At most one pointer is set after a setter or decode. encodedLength
 * and encode test them in the same order, so the length counted is that of the alternative
 * written.
 */
#include "DistributionPointName.h"

#include "Buffer.h"
#include "GeneralNames.h"
#include "RelativeDistinguishedName.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagFullName = 0xA0;
constexpr unsigned char tagRelativeName = 0xA1;
}  // namespace

DistributionPointName::DistributionPointName() = default;

DistributionPointName::~DistributionPointName() = default;

DistributionPointName* DistributionPointName::clone() const {
    auto* copy = new DistributionPointName();
    // Fills the members directly, because going through both setters would drop the first copy
    // when the second one is made.
    copy->fullName.reset(cloneOf(fullName));
    copy->nameRelativeToCRLIssuer.reset(cloneOf(nameRelativeToCRLIssuer));
    return copy;
}

void DistributionPointName::setFullName(const GeneralNames* names) {
    nameRelativeToCRLIssuer.reset();
    keepCopy(&fullName, names);
}

GeneralNames* DistributionPointName::getFullName() const {
    return cloneOf(fullName);
}

void DistributionPointName::setNameRelativeToCRLIssuer(const RelativeDistinguishedName* name) {
    fullName.reset();
    keepCopy(&nameRelativeToCRLIssuer, name);
}

RelativeDistinguishedName* DistributionPointName::getNameRelativeToCRLIssuer() const {
    return cloneOf(nameRelativeToCRLIssuer);
}

uint32_t DistributionPointName::encodedLength(Buffer* b) const {
    // These are the lengths under the types' own tags; they still hold because a one-octet context
    // tag replaces another one-octet tag.
    if (fullName)
        return fullName->encodedLength(b);
    return nameRelativeToCRLIssuer ? nameRelativeToCRLIssuer->encodedLength(b) : 0;
}

void DistributionPointName::encode(Buffer* b) const {
    if (fullName)
        fullName->encodeTagged(tagFullName, b);
    else if (nameRelativeToCRLIssuer)
        nameRelativeToCRLIssuer->encodeTagged(tagRelativeName, b);
}

int DistributionPointName::decode(Buffer* b) {
    fullName.reset();
    nameRelativeToCRLIssuer.reset();
    // Only looks at the tag; decodeTagged is given the tag again and reads from the header on. If
    // it fails, the new object stays in its member.
    switch (b->peekByte()) {
    case tagFullName:
        fullName.reset(new GeneralNames());
        return fullName->decodeTagged(tagFullName, b);
    case tagRelativeName:
        nameRelativeToCRLIssuer.reset(new RelativeDistinguishedName());
        return nameRelativeToCRLIssuer->decodeTagged(tagRelativeName, b);
    default:
        return 0;
    }
}
