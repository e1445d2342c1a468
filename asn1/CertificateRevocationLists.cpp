#include "CertificateRevocationLists.h"

CertificateRevocationLists::CertificateRevocationLists() = default;

CertificateRevocationLists::CertificateRevocationLists(const CertificateList* element) : CmsList(element) {}

CertificateRevocationLists::~CertificateRevocationLists() = default;
