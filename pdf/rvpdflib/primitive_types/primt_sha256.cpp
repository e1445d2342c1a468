// SHA-256 (FIPS 180-4).
#include <cstring>

#include "primitives/digests.h"
#include "primt_crypto.h"

using nexa::primitives::Sha256;

// Runs SHA-256 over a caller-owned context through the shared Sha256 primitive, in the order init,
// update, final; final zeroes the context, so another digest starts with init.
void rvpdf_sha256_init(rvpdf_sha256_ctx* ctx) {
    nexa::primitives::contextInit<Sha256>(ctx);
}

void rvpdf_sha256_update(rvpdf_sha256_ctx* ctx, const unsigned char* input, unsigned len) {
    nexa::primitives::contextUpdate<Sha256, 1>(ctx, input, len);
}

void rvpdf_sha256_final(rvpdf_sha256_ctx* ctx, unsigned char digest[32]) {
    nexa::primitives::contextFinal<Sha256, 1>(ctx, digest);
    memset(ctx, 0, sizeof *ctx);
}
