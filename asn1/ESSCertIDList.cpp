/*
 * Fixes CmsList to ESSCertID elements and defines the constructors and destructor.
 */
#include "ESSCertIDList.h"

ESSCertIDList::ESSCertIDList() = default;

ESSCertIDList::ESSCertIDList(const ESSCertID* element) : CmsList(element) {}

ESSCertIDList::~ESSCertIDList() = default;
