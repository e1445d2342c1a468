/*
 * Defines only construction and destruction; everything else the list does comes from CmsList.
 */
#include "PKCS7SignerInfos.h"

PKCS7SignerInfos::PKCS7SignerInfos() = default;

PKCS7SignerInfos::PKCS7SignerInfos(const PKCS7SignerInfo* element) : CmsList(element) {}

PKCS7SignerInfos::~PKCS7SignerInfos() = default;
