/*
 * Defaults construction and destruction; encoding and decoding are inherited from
 * SigningCertificateCore.
 */
#include "SigningCertificateV2.h"

SigningCertificateV2::SigningCertificateV2() = default;

SigningCertificateV2::~SigningCertificateV2() = default;
