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

#include <cstring>

namespace {

constexpr const char* tstInfoOid = "1.2.840.113549.1.9.16.1.4";

std::string ownedText(char* owned) {
    std::unique_ptr<char[]> held(owned);
    return held ? held.get() : "";
}

// The genTime, imprint and serial of a TSTInfo.
struct Facts {
    std::unique_ptr<Time> genTime;
    std::unique_ptr<MessageImprint> imprint;
    std::string serial;
};

// Reads the facts from one of the TSTInfo's two encodings.
template <typename Info>
bool readFacts(const unsigned char* bytes, uint32_t n, Facts* facts) {
    Buffer b;
    b.attach(bytes, n);
    Info info;
    if (info.decode(&b) != 1 || !info.peekGenTime() || !info.peekMessageImprint())
        return false;
    facts->genTime.reset(info.getGenTime());
    facts->imprint.reset(info.getMessageImprint());
    facts->serial = ownedText(info.getSerialNumber().getText(16));
    return true;
}

bool imprintMatches(CryptoDevice* device, const MessageImprint* imprint, const unsigned char* data,
                    uint32_t n, bool* known) {
    *known = device->selectDigest(imprint->peekHashAlgorithm()) != 0;
    if (!*known)
        return false;
    std::unique_ptr<DigestInfo> digest(device->digest(data, n));
    return digest && digest->getDigestLength() == imprint->getHashedMessageLength() &&
           memcmp(digest->peekDigest(), imprint->peekHashedMessage(), digest->getDigestLength()) ==
               0;
}

// A time-stamp reply or a bare token; null when the bytes are neither. A reply that was not
// granted gives 5167.
std::unique_ptr<ContentInfo> tokenOf(const std::vector<unsigned char>& bytes, int* code) {
    Buffer b;
    b.attach(bytes.data(), uint32_t(bytes.size()));
    TimeStampResp reply;
    if (reply.decode(&b) == 1) {
        const PKIStatusInfo* status = reply.peekStatus();
        *code = status && status->getStatus() == 0 ? 5168 : 5167;
        if (*code == 5167 || !reply.peekTimeStampToken())
            return nullptr;
        return std::unique_ptr<ContentInfo>(reply.getTimeStampToken());
    }
    b.attach(bytes.data(), uint32_t(bytes.size()));
    auto token = std::make_unique<ContentInfo>();
    *code = 5169;
    return token->decode(&b) == 1 ? std::move(token) : nullptr;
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

struct SignatureVerifier::StampFacts : Facts {};

unsigned char SignatureVerifier::verifyTimeStampToken(std::unique_ptr<ContentInfo> token,
                                                      const std::vector<unsigned char>& covered,
                                                      std::unique_ptr<Time>* genTime) {
    genTime->reset();
    const auto* signedData = dynamic_cast<const CMSSignedData*>(token->peekContent());
    const EncapsulatedContentInfo* inner =
        signedData ? signedData->peekEncapContentInfo() : nullptr;
    if (!inner || !inner->hasEContentType(tstInfoOid)) {
        fail(5168);
        return 0;
    }
    StampFacts facts;
    const auto checkContent = [&](const unsigned char* content, uint32_t length) {
        return checkStamp(content, length, covered, &facts);
    };
    if (!verifyTokenLevel(std::move(token), checkContent))
        return 0;
    if (report)
        report->addTextElement("status", "OK");
    *genTime = std::move(facts.genTime);
    return 255;
}

bool SignatureVerifier::checkStamp(const unsigned char* content, uint32_t length,
                                   const std::vector<unsigned char>& covered, StampFacts* facts) {
    if (!readFacts<TSTInfoWithPolicyInformation>(content, length, facts) &&
        !readFacts<TSTInfo>(content, length, facts)) {
        fail(5168);
        return false;
    }
    if (report) {
        report->addTextElement("timeStampSerial", facts->serial.c_str());
        report->addTextElement("timeStampDate", ownedText(facts->genTime->getText()).c_str());
        report->addTextElement(
            "timeStampImprintAlgorithm",
            ownedText(facts->imprint->peekHashAlgorithm()->getAlgorithmText()).c_str());
    }
    if (covered.empty())
        return true;
    bool known = false;
    bool same = imprintMatches(device, facts->imprint.get(), covered.data(),
                               uint32_t(covered.size()), &known);
    if (!same && known && covered[0] == 'M') {
        const std::vector<unsigned char> decoded = decodedBase64(covered);
        same = imprintMatches(device, facts->imprint.get(), decoded.data(),
                              uint32_t(decoded.size()), &known);
    }
    if (!same)
        fail(known ? 5167 : 5154);
    return same;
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
    std::unique_ptr<ContentInfo> token = tokenOf(stamp, &code);
    std::unique_ptr<Time> genTime;
    unsigned char stamped = 0;
    if (token)
        stamped = verifyTimeStampToken(std::move(token), envelope, &genTime);
    else
        fail(code);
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
