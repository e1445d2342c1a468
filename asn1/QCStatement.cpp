/*
 * Holds one certificate statement as an identifier plus a variant whose alternative depends on
 * that identifier. Two views of the type must agree: kind() derives it from the identifier,
 * heldKind() reads it off the variant. The setters and decodeInfo() choose by kind(), while
 * copying, measuring and writing switch on heldKind(). Decoding therefore has to read the
 * identifier before the information, and a caller building a statement has to set the identifier
 * first.
 */
#include "QCStatement.h"

#include "Buffer.h"
#include "MonetaryValue.h"
#include "SemanticsInformation.h"
#include "berElement.h"
#include "derElement.h"
#include "oidMember.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

QCStatement::QCStatement() = default;

// Defined here because the header only forward-declares the types its unique_ptr members delete;
// they must be complete at this point.
QCStatement::~QCStatement() = default;

// Gives the kind of information the identifier calls for. An unset identifier and the two
// statements that carry no information both give none, so every non-null setStatementInfo() is
// refused for them.
QCStatement::Kind QCStatement::kind() const {
    if (!statementId)
        return none;
    // In this order: the syntax statement first, the ETSI ones after it.
    if (statementId->equalsText(idPkixQCSyntaxV1))
        return semantics;
    if (statementId->equalsText(idQcCompliance) || statementId->equalsText(idQcSSCD))
        return none;
    if (statementId->equalsText(idQcLimitValue))
        return monetary;
    if (statementId->equalsText(idQcRetentionPeriod))
        return retention;
    return unlisted;
}

QCStatement::Kind QCStatement::heldKind() const {
    // Entries follow the order of the alternatives in Info: a held int32_t has index 3 and gives
    // retention. A new alternative needs an entry at the same place, or the lookup yields the
    // wrong kind or runs past the array.
    static constexpr Kind byIndex[] = {none, semantics, monetary, retention, unlisted};
    return byIndex[statementInfo.index()];
}

// The pointer alternatives make the variant non-copyable, so each kind is copied by itself. The
// caller owns the result.
QCStatement* QCStatement::clone() const {
    auto* copy = new QCStatement();
    copy->statementId.reset(cloneOf(statementId));
    switch (heldKind()) {
    case semantics:
        copy->statementInfo = std::unique_ptr<SemanticsInformation>(
            cloneOf(std::get<std::unique_ptr<SemanticsInformation>>(statementInfo)));
        break;
    case monetary:
        copy->statementInfo = std::unique_ptr<MonetaryValue>(
            cloneOf(std::get<std::unique_ptr<MonetaryValue>>(statementInfo)));
        break;
    case retention:
        copy->statementInfo = std::get<int32_t>(statementInfo);
        break;
    case unlisted:
        copy->statementInfo = std::get<OwnedBytes>(statementInfo);
        break;
    case none:
        break;
    }
    return copy;
}

void QCStatement::setStatementId(const char* oidText) {
    setOidText(&statementId, oidText);
    // Information stays when the new identifier calls for the same kind. Going from one unlisted
    // identifier to another thus keeps the stored octets, while going from the limit value to the
    // retention period drops the amount.
    if (heldKind() != kind())
        statementInfo = std::monostate();
}

char* QCStatement::getStatementId() const {
    return oidTextOf(statementId);
}

unsigned char QCStatement::hasStatementId(const char* oidText) const {
    return oidIs(statementId, oidText);
}

unsigned char QCStatement::matchesStatementId(const ObjectIdentifier* oid) const {
    return oidMatches(statementId, oid);
}

int QCStatement::setStatementInfo(const SemanticsInformation* info) {
    // Dropped before any check, so a refused call also loses the earlier information. The other
    // two overloads work the same way.
    statementInfo = std::monostate();
    if (!info || kind() != semantics)
        return info ? 0 : 1;
    statementInfo = std::unique_ptr<SemanticsInformation>(info->clone());
    return 1;
}

int QCStatement::setStatementInfo(const MonetaryValue* info) {
    statementInfo = std::monostate();
    if (!info || kind() != monetary)
        return info ? 0 : 1;
    statementInfo = std::unique_ptr<MonetaryValue>(info->clone());
    return 1;
}

int QCStatement::setStatementInfo(const int32_t* years) {
    statementInfo = std::monostate();
    if (!years || kind() != retention)
        return years ? 0 : 1;
    statementInfo = *years;
    return 1;
}

template <>
SemanticsInformation* QCStatement::getStatementInfo<SemanticsInformation>() const {
    // get_if gives null for any other alternative, so asking for the wrong type yields null
    // instead of throwing. The same holds for the getters below.
    auto* held = std::get_if<std::unique_ptr<SemanticsInformation>>(&statementInfo);
    return held ? cloneOf(*held) : nullptr;
}

template <>
MonetaryValue* QCStatement::getStatementInfo<MonetaryValue>() const {
    auto* held = std::get_if<std::unique_ptr<MonetaryValue>>(&statementInfo);
    return held ? cloneOf(*held) : nullptr;
}

template <>
int32_t* QCStatement::getStatementInfo<int32_t>() const {
    auto* held = std::get_if<int32_t>(&statementInfo);
    return held ? new int32_t(*held) : nullptr;
}

// The pointer belongs to the statement and is valid only while this information is held; a setter
// or decode() may end that.
const unsigned char* QCStatement::peekUnlistedStatementInfo() const {
    auto* held = std::get_if<OwnedBytes>(&statementInfo);
    return held ? held->get() : nullptr;
}

uint32_t QCStatement::getUnlistedStatementInfoLength() const {
    auto* held = std::get_if<OwnedBytes>(&statementInfo);
    return held ? held->size() : 0;
}

// Must count exactly what encode() writes for the same kind, because the SEQUENCE header is
// written from this sum before the content.
uint32_t QCStatement::infoLength(Buffer* b) const {
    switch (heldKind()) {
    case semantics:
        return std::get<std::unique_ptr<SemanticsInformation>>(statementInfo)->encodedLength(b);
    case monetary:
        return std::get<std::unique_ptr<MonetaryValue>>(statementInfo)->encodedLength(b);
    case retention:
        return b->integerEncodedLength(std::get<int32_t>(statementInfo));
    case unlisted:
        return std::get<OwnedBytes>(statementInfo).size();
    case none:
        break;
    }
    return 0;
}

// For a retention period of 10 years the identifier takes 8 octets (6 of content) and the integer
// 3, so the content is 11 and the whole statement 13.
uint32_t QCStatement::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(statementId.get()) + infoLength(b);
}

uint32_t QCStatement::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void QCStatement::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(statementId.get());
    switch (heldKind()) {
    case semantics:
        std::get<std::unique_ptr<SemanticsInformation>>(statementInfo)->encode(b);
        break;
    case monetary:
        std::get<std::unique_ptr<MonetaryValue>>(statementInfo)->encode(b);
        break;
    case retention:
        b->writeInteger(std::get<int32_t>(statementInfo));
        break;
    case unlisted: {
        const OwnedBytes& bytes = std::get<OwnedBytes>(statementInfo);
        // The kept octets already include their own tag and length, so no header is added.
        b->appendBytes(bytes.get(), bytes.size());
        break;
    }
    case none:
        break;
    }
}

// Replaces the old contents before reading, so a failed decode does not bring them back. The
// closing comparison also catches an identifier or typed information that ran past the end of the
// SEQUENCE.
int QCStatement::decode(Buffer* b) {
    statementInfo = std::monostate();
    statementId.reset(new ObjectIdentifier());
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !b->readObjectIdentifier(statementId.get()))
        return 0;
    // Information is optional: a SEQUENCE that ends after the identifier is accepted for every
    // kind.
    if (b->getPosition() < end && !decodeInfo(b, end))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}

// Needs the identifier already read and the position before end, as decode() ensures; otherwise
// the subtraction below would wrap around.
int QCStatement::decodeInfo(Buffer* b, uint32_t end) {
    switch (kind()) {
    case semantics: {
        auto* info = new SemanticsInformation();
        // Stored before decoding, so the statement owns the object even when decoding fails.
        statementInfo = std::unique_ptr<SemanticsInformation>(info);
        return info->decode(b);
    }
    case monetary: {
        auto* info = new MonetaryValue();
        statementInfo = std::unique_ptr<MonetaryValue>(info);
        return info->decode(b);
    }
    case retention: {
        int32_t years;
        if (!b->readInteger(&years))
            return 0;
        statementInfo = years;
        return 1;
    }
    case unlisted: {
        uint32_t span;
        // The element is measured without knowledge of the SEQUENCE, so its span is checked here.
        // With end at 40 and the position at 30, a span of 12 is refused and one of 10 is taken.
        if (!measureBerElement(b, &span) || span > end - b->getPosition())
            return 0;
        OwnedBytes bytes;
        bytes.set(b->getData() + b->getPosition(), span);
        b->setPosition(b->getPosition() + span);
        statementInfo = std::move(bytes);
        return 1;
    }
    // An element after a statement that carries none ends in the failure below.
    case none:
        break;
    }
    return 0;
}
