/*
 * Decides whether a time-stamp service's answer may be kept as a token. The text is decoded from
 * Base64, parsed as a reply with a granting status, and cut down to the token's own bytes. The
 * token's signature is then verified, and the content that this yields is compared with the hash
 * sent and the configured policy. Each step works on the output of the one before, so their order
 * matters. The caller's token is filled only when all of them pass.
 */
#include "timeStampReply.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "MessageImprint.h"
#include "PKIStatusInfo.h"
#include "TSTInfo.h"
#include "TimeStampResp.h"
#include "base64Lines.h"
#include "derHeaders.h"
#include "digests.h"
#include "opensslPointers.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Bytes = std::vector<unsigned char>;

// Base64 lines of the largest reply taken, with room for line ends of any kind.
constexpr size_t textLimit = timeStampReplyLimit / 3 * 4 * 2;
// Under RFC 3161 a token accompanies these two statuses only.
constexpr int32_t statusGranted = 0;
constexpr int32_t statusGrantedWithMods = 1;

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;

// The token's bytes: what follows the status inside the reply's SEQUENCE, which must end the
// data.
bool tokenBytes(const Bytes& reply, Bytes* token) {
    // The last argument of parseDerHeader is the header's position in the reply, so end() counts
    // from the reply's start. With a 4-byte outer header and a 5-byte status, status.end() is 9
    // and the token starts at byte 9. Indefinite lengths are refused because they give no end to
    // compare.
    DerHeader outer, status, element;
    if (!parseDerHeader(reply.data(), reply.size(), 0, &outer) || !outer.definite ||
        outer.end() != reply.size() ||
        !parseDerHeader(reply.data() + outer.size, reply.size() - outer.size, outer.size,
                        &status) ||
        !status.definite || status.end() >= reply.size())
        return false;
    const size_t at = size_t(status.end());
    if (!parseDerHeader(reply.data() + at, reply.size() - at, at, &element) || !element.definite ||
        element.end() != reply.size())
        return false;
    // The bytes are copied, not encoded again, so the token stays exactly as the service signed
    // it.
    token->assign(reply.begin() + long(at), reply.end());
    return true;
}

// The TSTInfo of a token signed under the certificate it carries, by one signer.
bool signedTstInfo(const Bytes& token, Bytes* tstInfo) {
    const unsigned char* p = token.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, long(token.size())));
    // d2i moves p past what it parsed, so p short of the end means trailing bytes.
    if (!cms || p != token.data() + token.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return false;
    StorePtr store(X509_STORE_new());
    BioChainPtr out(BIO_new(BIO_s_mem()));
    // No extra certificates are passed, so the signer's must be in the token. The flag skips
    // building its chain, which is why an empty store is enough; the signature and content digest
    // are still checked. CMS_BINARY keeps the content free of line-end conversion.
    if (!store || !out ||
        CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        return false;
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    // The memory belongs to the BIO and goes with it, hence the copy.
    tstInfo->assign(data, data + n);
    return n > 0;
}

bool stampsHash(const Bytes& tstInfoBytes, const char* hashOid, const unsigned char* hash,
                size_t hashLength) {
    Buffer b;
    b.attach(tstInfoBytes.data(), uint32_t(tstInfoBytes.size()));
    TSTInfo info;
    if (info.decode(&b) != 1 || b.getPosition() != tstInfoBytes.size())
        return false;
    const MessageImprint* imprint = info.peekMessageImprint();
    // The lengths are compared before memcmp, which would otherwise read past the shorter hash.
    if (!imprint || !imprint->peekHashAlgorithm() ||
        !imprint->peekHashAlgorithm()->hasAlgorithm(hashOid) ||
        imprint->getHashedMessageLength() != hashLength ||
        std::memcmp(imprint->peekHashedMessage(), hash, hashLength) != 0)
        return false;
    const std::string wanted = timeStampPolicySetting();
    if (wanted.empty())
        return true;
    // getPolicy hands over an array that is freed here. With a policy configured, a token without
    // one is refused.
    std::unique_ptr<char[]> policy(info.getPolicy());
    return policy && wanted == policy.get();
}

}  // namespace

std::string timeStampPolicySetting() {
    const char* value = std::getenv("NEXA_TSA_POLICY");
    return value ? value : "";
}

ReplyCheck checkTimeStampReply(const unsigned char* text, size_t length, const char* hashOid,
                               const unsigned char* hash, size_t hashLength, Bytes* token) {
    token->clear();
    // The limit is 65536 / 3 * 4 * 2 = 174760 characters, checked before any decoding work.
    if (!text || length > textLimit)
        return ReplyCheck::refused;
    openSslStart();
    Bytes reply;
    if (!base64FromLines(text, length, &reply))
        return ReplyCheck::notBase64;
    // This bound also keeps the later casts to uint32_t and long in range.
    if (reply.empty() || reply.size() > timeStampReplyLimit)
        return ReplyCheck::refused;
    Buffer b;
    b.attach(reply.data(), uint32_t(reply.size()));
    TimeStampResp response;
    Bytes candidate, tstInfo;
    if (response.decode(&b) != 1 || b.getPosition() != reply.size() || !response.peekStatus() ||
        !response.peekTimeStampToken())
        return ReplyCheck::refused;
    const int32_t status = response.peekStatus()->getStatus();
    if ((status != statusGranted && status != statusGrantedWithMods) ||
        !tokenBytes(reply, &candidate) || !signedTstInfo(candidate, &tstInfo) ||
        !stampsHash(tstInfo, hashOid, hash, hashLength))
        return ReplyCheck::refused;
    *token = std::move(candidate);
    return ReplyCheck::accepted;
}
