/*
 * Adds tests by index on the identifiers of a statement list, answering 0 when peekAt() finds no
 * statement, and leaves storage and the decoding loop to PkiList.
 */
#include "QCStatements.h"

QCStatements::QCStatements() = default;

QCStatements::QCStatements(const QCStatement* element) : PkiList(element) {}

QCStatements::~QCStatements() = default;

unsigned char QCStatements::hasStatementIdAt(int i, const char* oidText) const {
    return testAt(i, &QCStatement::hasStatementId, oidText);
}

unsigned char QCStatements::matchesStatementIdAt(int i, const ObjectIdentifier* oid) const {
    const QCStatement* statement = peekAt(i);
    return statement ? statement->matchesStatementId(oid) : 0;
}

int QCStatements::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
