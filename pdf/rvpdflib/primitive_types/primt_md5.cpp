// MD5 (RFC 1321).
#include <cstring>

#include "primitives/digests.h"
#include "primt_crypto.h"

using nexa::primitives::Md5;

// Runs MD5 through the shared digest templates on a caller's context: init first, then updates in
// input order, then final once.
void rvpdf_md5_init(rvpdf_md5_ctx* ctx) {
    nexa::primitives::contextInit<Md5>(ctx);
}

void rvpdf_md5_update(rvpdf_md5_ctx* ctx, const unsigned char* input, unsigned len) {
    nexa::primitives::contextUpdate<Md5, 8>(ctx, input, len);
}

void rvpdf_md5_final(rvpdf_md5_ctx* ctx, unsigned char digest[16]) {
    nexa::primitives::contextFinal<Md5, 8>(ctx, digest);
    // A cleared context needs a new init before it can hash again.
    memset(ctx, 0, sizeof *ctx);
}
