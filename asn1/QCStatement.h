// RFC 3739 QCStatement ::= SEQUENCE { statementId OBJECT IDENTIFIER, statementInfo ANY DEFINED BY
// statementId OPTIONAL }, with the ETSI statements.
//
// The information knows its own kind, which its identifier names: id-qcs-pkixQCSyntax-v1 a
// SemanticsInformation, QcLimitValue a MonetaryValue, QcRetentionPeriod an integer of years;
// QcCompliance and QcSSCD carry none, and one of them followed by an element fails. The
// information of any other statement (QcType, QcPDS, pkixQCSyntax-v2, ...) is kept as the element
// received, written back unchanged and handed out by no typed getter, so a certificate's other
// statements are still read. A new identifier drops information of another kind.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>
#include <variant>

class Buffer;
class MonetaryValue;
class ObjectIdentifier;
class SemanticsInformation;

class QCStatement {
public:
    static constexpr const char* idPkixQCSyntaxV1 = "1.3.6.1.5.5.7.11.1";
    static constexpr const char* idQcCompliance = "0.4.0.1862.1.1";
    static constexpr const char* idQcSSCD = "0.4.0.1862.1.4";
    static constexpr const char* idQcLimitValue = "0.4.0.1862.1.2";
    static constexpr const char* idQcRetentionPeriod = "0.4.0.1862.1.3";

    QCStatement();
    QCStatement(const QCStatement&) = delete;
    QCStatement& operator=(const QCStatement&) = delete;
    ~QCStatement();

    QCStatement* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setStatementId(const char* oidText);
    char* getStatementId() const;
    // 255 when the identifier is the one named / has the same arcs; 0 otherwise or when unset.
    unsigned char hasStatementId(const char* oidText) const;
    unsigned char matchesStatementId(const ObjectIdentifier* oid) const;
    unsigned char matchesStatementId(const ObjectIdentifier& oid) const {
        return matchesStatementId(&oid);
    }
    // Keep a copy when the identifier names the information's kind: 1. Otherwise, and for null,
    // the statement is left without information: 0 (1 for null).
    int setStatementInfo(const SemanticsInformation* info);
    int setStatementInfo(const MonetaryValue* info);
    int setStatementInfo(const int32_t* years);
    // A new copy of the information when it is of the kind asked for (SemanticsInformation,
    // MonetaryValue or int32_t); null otherwise.
    template <class T>
    T* getStatementInfo() const;
    // The element kept for a statement that is not listed above; null otherwise.
    const unsigned char* peekUnlistedStatementInfo() const;
    uint32_t getUnlistedStatementInfoLength() const;

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    enum Kind { none, semantics, monetary, retention, unlisted };
    using Info = std::variant<std::monostate, std::unique_ptr<SemanticsInformation>,
                              std::unique_ptr<MonetaryValue>, int32_t, OwnedBytes>;

    Kind kind() const;
    Kind heldKind() const;
    uint32_t infoLength(Buffer* b) const;
    uint32_t contentLength(Buffer* b) const;
    int decodeInfo(Buffer* b, uint32_t end);

    std::unique_ptr<ObjectIdentifier> statementId;
    Info statementInfo;
};

template <>
SemanticsInformation* QCStatement::getStatementInfo<SemanticsInformation>() const;
template <>
MonetaryValue* QCStatement::getStatementInfo<MonetaryValue>() const;
template <>
int32_t* QCStatement::getStatementInfo<int32_t>() const;
