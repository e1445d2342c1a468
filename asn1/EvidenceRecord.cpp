/*
 * Keeps a version and an owned list of digest algorithms, copying the list on the way in and out
 * so that no caller or clone shares it.
 */
#include "EvidenceRecord.h"

#include "AlgorithmIdentifierList.h"
#include "ownedCopy.h"

EvidenceRecord::EvidenceRecord() = default;

EvidenceRecord::~EvidenceRecord() = default;

EvidenceRecord* EvidenceRecord::clone() const {
    auto* copy = new EvidenceRecord();
    copy->version = version;
    copy->setDigestAlgorithms(digestAlgorithms.get());
    return copy;
}

void EvidenceRecord::setDigestAlgorithms(const AlgorithmIdentifierList* list) {
    keepCopy(&digestAlgorithms, list);
}

AlgorithmIdentifierList* EvidenceRecord::getDigestAlgorithms() const {
    return cloneOf(digestAlgorithms);
}
