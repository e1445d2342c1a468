// Envelopes time-stamped by a separate RFC 3161 reply: M7M files (a MIME multipart whose first
// part is the signed envelope and whose second part is the reply, or a bare token, over the
// envelope's bytes as stored in the file).
//
// The time-stamp is verified first, into a report document of its own that follows the
// envelope's `signedData` in the caller's report. Only a time-stamp that verified moves the
// verification date to its genTime while the envelope is judged: a forged or failed token never
// makes an expired or revoked signer valid. The date returns to its earlier value afterwards.
#include "SignatureVerifier.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "CMSSignedData.h"
#include "ContentInfo.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "EncapsulatedContentInfo.h"
#include "MessageImprint.h"
#include "MimeReader.h"
#include "PKIStatusInfo.h"
#include "TSTInfo.h"
#include "TSTInfoWithPolicyInformation.h"
#include "Time.h"
#include "TimeStampResp.h"
#include "XmlDocument.h"
#include "base64.h"
#include "timeStampSupport.h"

#include <cstring>

namespace {

// The message imprint of one of the TSTInfo's two encodings; null when it does not decode.
template <typename Info>
std::unique_ptr<MessageImprint> imprintOf(const unsigned char* bytes, uint32_t n) {
    Buffer b;
    b.attach(bytes, n);
    Info info;
    if (info.decode(&b) != 1 || !info.peekMessageImprint())
        return nullptr;
    return std::unique_ptr<MessageImprint>(info.getMessageImprint());
}

bool imprintMatches(CryptoDevice* device, const MessageImprint* imprint,
                    const std::vector<unsigned char>& data) {
    if (!device->selectDigest(imprint->peekHashAlgorithm()))
        return false;
    std::unique_ptr<DigestInfo> digest(device->digest(data.data(), uint32_t(data.size())));
    return digest && digest->getDigestLength() == imprint->getHashedMessageLength() &&
           memcmp(digest->peekDigest(), imprint->peekHashedMessage(), digest->getDigestLength()) ==
               0;
}

// The imprint of a token's TSTInfo, read without judging the token; null when unreadable.
std::unique_ptr<MessageImprint> readImprint(const std::vector<unsigned char>& token) {
    Buffer b;
    b.attach(token.data(), uint32_t(token.size()));
    ContentInfo info;
    if (info.decode(&b) != 1)
        return nullptr;
    const auto* signedData = dynamic_cast<const CMSSignedData*>(info.peekContent());
    const EncapsulatedContentInfo* inner =
        signedData ? signedData->peekEncapContentInfo() : nullptr;
    if (!inner || !inner->peekEContent())
        return nullptr;
    std::unique_ptr<MessageImprint> imprint =
        imprintOf<TSTInfoWithPolicyInformation>(inner->peekEContent(), inner->getEContentLength());
    return imprint ? std::move(imprint)
                   : imprintOf<TSTInfo>(inner->peekEContent(), inner->getEContentLength());
}

std::vector<unsigned char> decodedBase64(const std::vector<unsigned char>& text) {
    std::string body;
    for (unsigned char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t' && c != 0)
            body += char(c);
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(
        base64Decode(body.data(), uint32_t(body.size()), &length));
    return bytes ? std::vector<unsigned char>(bytes.get(), bytes.get() + length)
                 : std::vector<unsigned char>();
}

}  // namespace

// The DER token of a time-stamp reply, or the bytes themselves when they are no reply (a bare
// token); empty with 5167 for a reply that was not granted or holds no token.
std::vector<unsigned char> timeStampSupport::tokenOf(const std::vector<unsigned char>& bytes,
                                                     int* code) {
    Buffer b;
    b.attach(bytes.data(), uint32_t(bytes.size()));
    TimeStampResp reply;
    if (reply.decode(&b) != 1)
        return bytes;
    const PKIStatusInfo* status = reply.peekStatus();
    if (!status || status->getStatus() != 0 || !reply.peekTimeStampToken()) {
        *code = 5167;
        return {};
    }
    Buffer encoded;
    reply.peekTimeStampToken()->encode(&encoded);
    return {encoded.getData(), encoded.getData() + encoded.getLength()};
}

std::vector<unsigned char> SignatureVerifier::stampedBytes(
    const std::vector<unsigned char>& token, const std::vector<unsigned char>& envelope,
    bool envelopeIsText) const {
    if (!envelopeIsText || envelope.empty() || envelope[0] != 'M')
        return envelope;
    const std::unique_ptr<MessageImprint> imprint = readImprint(token);
    if (!imprint || imprintMatches(device, imprint.get(), envelope))
        return envelope;
    return decodedBase64(envelope);
}

int SignatureVerifier::verifyM7mFile(const char* path, const char* extraction) {
    status = -1;
    MimeReader mime;
    Buffer parts[2];
    bool envelopeIsText = false;
    if (mime.open(path) && mime.nextPart()) {
        mime.readPart(&parts[0]);
        envelopeIsText = mime.isBase64() != 0;
        if (mime.nextPart())
            mime.readPart(&parts[1]);
    }
    std::vector<unsigned char> envelope(parts[0].getData(),
                                        parts[0].getData() + parts[0].getLength());
    std::vector<unsigned char> stamp(parts[1].getData(), parts[1].getData() + parts[1].getLength());
    if (!stamp.empty() && stamp[0] == 'M')
        stamp = decodedBase64(stamp);
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", "M7M file");
    }
    // The parts beside the extracted content: the envelope as it stood in the file (Base64 text
    // on request), the time-stamp as Base64 text.
    if (extraction && *extraction && !envelope.empty() && !stamp.empty()) {
        writePart(path, std::string(extraction) + ".p7m", envelope.data(),
                  uint32_t(envelope.size()), extractBase64 && !envelopeIsText, "pkcs7");
        writePart(path, std::string(extraction) + ".tsr", stamp.data(), uint32_t(stamp.size()),
                  true, "tsr");
    }
    return verifyEnvelopeWithTimeStamp(extraction, envelopeIsText, envelope, stamp);
}

bool SignatureVerifier::isTimeStampReply(const char* path) {
    Buffer bytes;
    if (!bytes.loadFile(path))
        return false;
    TimeStampResp reply;
    return reply.decode(&bytes) == 1 && reply.peekTimeStampToken();
}

int SignatureVerifier::verifyPkcs7WithTimeStampResponse(const char* path, const char* reply,
                                                        const char* extraction) {
    status = -1;
    Buffer envelope;
    Buffer stamp;
    const bool loaded = envelope.loadFile(path) && stamp.loadFile(reply);
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
    }
    const std::vector<unsigned char> envelopeBytes(
        envelope.getData(), envelope.getData() + (loaded ? envelope.getLength() : 0));
    const std::vector<unsigned char> stampBytes(stamp.getData(),
                                                stamp.getData() + stamp.getLength());
    const bool text = !envelopeBytes.empty() && envelopeBytes[0] != 0x30;
    return verifyEnvelopeWithTimeStamp(extraction, text, envelopeBytes, stampBytes);
}

int SignatureVerifier::verifyEnvelopeWithTimeStamp(const char* extraction, bool envelopeIsText,
                                                   const std::vector<unsigned char>& envelope,
                                                   const std::vector<unsigned char>& stamp) {
    XmlDocument* caller = report;
    Buffer work;
    XmlDocument stampReport(&work);
    if (caller) {
        stampReport.addElement("timeStamp");
        report = &stampReport;
    }
    int code = 5169;
    const std::vector<unsigned char> token = timeStampSupport::tokenOf(stamp, &code);
    signatureTime.reset();
    unsigned char stamped = 0;
    if (token.empty()) {
        fail(code);
    } else {
        const std::vector<unsigned char> covered = stampedBytes(token, envelope, envelopeIsText);
        stamped = verifyTimeStampToken(covered.data(), uint32_t(covered.size()), token.data(),
                                       uint32_t(token.size()));
        if (stamped && report)
            report->addTextElement("status", "OK");
    }
    std::unique_ptr<Time> genTime = stamped ? std::move(signatureTime) : nullptr;
    signatureTime.reset();
    report = caller;
    std::unique_ptr<Time> saved = std::move(verificationDate);
    verificationDate = std::move(genTime);
    input = std::make_unique<Buffer>();
    const std::vector<unsigned char> der = envelopeIsText && !envelope.empty() && envelope[0] == 'M'
                                               ? decodedBase64(envelope)
                                               : envelope;
    input->append(der.data(), uint32_t(der.size()));
    input->setPosition(0);
    document.clear();
    int signedResult = 0;
    if (der.empty())
        fail(5122);
    else
        signedResult = verifyChain(extraction);
    verificationDate = std::move(saved);
    input.reset();
    if (caller) {
        caller->goToParent();
        caller->appendDocument(&stampReport);
    }
    return stamped && signedResult ? 1 : 0;
}
