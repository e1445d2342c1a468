/*
 * Defines only construction and destruction; SigningCertificateCore does the rest.
 */
#include "SigningCertificate.h"

SigningCertificate::SigningCertificate() = default;

SigningCertificate::~SigningCertificate() = default;
