/*
 * Runs openssl ts as a time-stamping authority for the tests and picks values out of the tokens it
 * makes. The constructor prepares key, certificate, document and serial file in the caller's
 * folder; after that a reply goes from a new configuration file through a query file to the
 * reply's octets. The free functions take a decoded token: the imprint is read through the
 * TSTInfo, the signed attributes through the first signer. Where an expected part is absent they
 * return empty octets, so a test has to compare with a value that is not empty.
 */
#include "TimeStampTestSupport.h"

#include "AttributeValues.h"
#include "Attributes.h"
#include "CMSSignedData.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "MessageImprint.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfos.h"
#include "SignerInfos.h"
#include "TSTInfo.h"

using namespace peerkit;

// The folder is held by reference and must outlive this object.
TestTsa::TestTsa(const TempDir& dir) : folder(dir) {
    certPem = dir.file("tsa.pem");
    keyPem = dir.file("tsa.key");
    // -nodes leaves the key unencrypted, so that openssl can sign without asking for a passphrase.
    // The critical timeStamping usage is needed because openssl ts refuses a signer certificate
    // without it.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPem, "-subj",
           "/C=IT/O=Prove TSA/CN=Marca temporale", "-days", "365", "-addext",
           "extendedKeyUsage=critical,timeStamping", "-out", certPem});
    document = dir.file("stamped.txt");
    writeFile(document, "Documento da marcare.\n");
    // openssl ts takes the serial number from this file and updates it as it makes replies.
    writeFile(dir.file("tsaserial"), "0100\n");
}

std::string TestTsa::config(const std::string& sectionLines) {
    // The count goes up first, so the first file is tsa1.cnf and later calls do not overwrite
    // earlier ones.
    const std::string path = folder.file("tsa" + std::to_string(++configs) + ".cnf");
    // The caller's lines come last because openssl uses the last value of a repeated name; that is
    // how they can replace a default such as digests.
    writeFile(path, "[tsa]\ndefault_tsa = own\n[own]\nserial = " + folder.file("tsaserial") +
                        "\nsigner_cert = " + certPem + "\nsigner_key = " + keyPem +
                        "\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.7\n"
                        "other_policies = 1.3.6.1.4.1.99999.8\ndigests = sha256\n" +
                        sectionLines);
    return path;
}

Bytes TestTsa::reply(const std::vector<std::string>& queryOptions, const std::string& sectionLines,
                     bool tokenOnly) {
    // Must come before the two names below: config advances the count they use, so tsa1.cnf goes
    // with query1.tsq and reply1.tsr.
    const std::string configPath = config(sectionLines);
    const std::string query = folder.file("query" + std::to_string(configs) + ".tsq");
    const std::string out = folder.file("reply" + std::to_string(configs) + ".tsr");
    std::vector<std::string> queryCommand = {"openssl", "ts",   "-query", "-data",
                                             document,  "-out", query};
    queryCommand.insert(queryCommand.end(), queryOptions.begin(), queryOptions.end());
    runOk(queryCommand);
    std::vector<std::string> replyCommand = {"openssl",    "ts",  "-reply", "-config", configPath,
                                             "-queryfile", query, "-out",   out};
    // With this option openssl writes the bare token, a ContentInfo, in place of the whole
    // TimeStampResp.
    if (tokenOnly)
        replyCommand.push_back("-token_out");
    runOk(replyCommand);
    return readFile(out);
}

std::string TestTsa::replyText(const Bytes& reply) {
    // One name serves for all calls; the text is read before the next call overwrites the file.
    const std::string path = folder.file("text.tsr");
    writeFile(path, reply);
    return runOk({"openssl", "ts", "-reply", "-in", path, "-text"});
}

Bytes tstInfoOf(const ContentInfo& token) {
    // The cast gives null for missing content as well as for content of another type.
    auto* signedData = dynamic_cast<const CMSSignedData*>(token.peekContent());
    if (!signedData || !signedData->peekEncapContentInfo()->peekEContent())
        return {};
    const EncapsulatedContentInfo* info = signedData->peekEncapContentInfo();
    return Bytes(info->peekEContent(), info->peekEContent() + info->getEContentLength());
}

namespace {

// The signed attributes of the first signer of a CMS or PKCS#7 signed data; null when none.
const Attributes* firstSignedAttributes(const ContentInfo& token) {
    // The two types keep their attributes under different names, signedAttrs and
    // authenticatedAttributes. The pointer returned belongs to the token and is valid only as long
    // as it is.
    if (auto* cms = dynamic_cast<const CMSSignedData*>(token.peekContent())) {
        const SignerInfos* signers = cms->peekSignerInfos();
        return signers && signers->getCount() ? signers->peekAt(0)->peekSignedAttrs() : nullptr;
    }
    if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(token.peekContent())) {
        const PKCS7SignerInfos* signers = pkcs7->peekSignerInfos();
        return signers && signers->getCount() ? signers->peekAt(0)->peekAuthenticatedAttributes()
                                              : nullptr;
    }
    return nullptr;
}

}  // namespace

Bytes signedAttributeOf(const ContentInfo& token, const char* oidText) {
    const Attributes* attributes = firstSignedAttributes(token);
    // The null test in the loop condition covers a token without signer or attributes: the loop is
    // skipped and the result is empty.
    for (int i = 0; attributes && i < attributes->getCount(); ++i) {
        if (!attributes->hasTypeAt(i, oidText))
            continue;
        const AttributeValue* value = attributes->peekAt(i)->peekValues()->peekAt(0);
        // Copied, so the result stays valid after the token is gone.
        return Bytes(value->peekEncoding(), value->peekEncoding() + value->getEncodingLength());
    }
    return {};
}

Bytes imprintOf(const ContentInfo& token) {
    const Bytes der = tstInfoOf(token);
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    TSTInfo info;
    if (!info.decode(&in))
        return {};
    const MessageImprint* imprint = info.peekMessageImprint();
    return Bytes(imprint->peekHashedMessage(),
                 imprint->peekHashedMessage() + imprint->getHashedMessageLength());
}

Bytes digestOf(const TempDir& dir, const Bytes& bytes, const std::string& algorithm) {
    // The file is overwritten by the next call. The algorithm is given without its dash, as
    // "sha256", since the dash is added below.
    writeFile(dir.file("digested"), bytes);
    return bytesOf(runOk({"openssl", "dgst", "-" + algorithm, "-binary", dir.file("digested")}));
}
