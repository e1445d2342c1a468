/*
 * Fixes CmsList to ESSCertIDv2 elements and defines the constructors and destructor.
 */
#include "ESSCertIDv2List.h"

ESSCertIDv2List::ESSCertIDv2List() = default;

ESSCertIDv2List::ESSCertIDv2List(const ESSCertIDv2* element) : CmsList(element) {}

ESSCertIDv2List::~ESSCertIDv2List() = default;
