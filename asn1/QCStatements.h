// RFC 3739 QCStatements ::= SEQUENCE OF QCStatement, the value of extension 1.3.6.1.5.5.7.1.3.
// Definite lengths only.
#pragma once

#include "PkiList.h"
#include "QCStatement.h"

class QCStatements : public PkiList<QCStatements, QCStatement, 0x30> {
public:
    QCStatements();
    explicit QCStatements(const QCStatement* element);
    ~QCStatements();

    using PkiList::removeAt;
    // 255 when statement i's identifier is the one named / has the same arcs; 0 otherwise or out
    // of range.
    unsigned char hasStatementIdAt(int i, const char* oidText) const;
    unsigned char matchesStatementIdAt(int i, const ObjectIdentifier* oid) const;
    unsigned char matchesStatementIdAt(int i, const ObjectIdentifier& oid) const {
        return matchesStatementIdAt(i, &oid);
    }

    int decode(Buffer* b);
};
