#include "TimeStampTestSupport.h"

#include "AttributeValues.h"
#include "Attributes.h"
#include "CMSSignedData.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "SignerInfos.h"

using namespace peerkit;

TestTsa::TestTsa(const TempDir& dir) : folder(dir) {
    certPem = dir.file("tsa.pem");
    keyPem = dir.file("tsa.key");
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPem, "-subj",
           "/C=IT/O=Prove TSA/CN=Marca temporale", "-days", "365", "-addext",
           "extendedKeyUsage=critical,timeStamping", "-out", certPem});
    document = dir.file("stamped.txt");
    writeFile(document, "Documento da marcare.\n");
    writeFile(dir.file("tsaserial"), "0100\n");
}

Bytes TestTsa::reply(const std::vector<std::string>& queryOptions, const std::string& sectionLines,
                     bool tokenOnly) {
    const std::string name = "reply" + std::to_string(++replies);
    writeFile(folder.file(name + ".cnf"),
              "[tsa]\ndefault_tsa = own\n[own]\nserial = " + folder.file("tsaserial") +
                  "\nsigner_cert = " + certPem + "\nsigner_key = " + keyPem +
                  "\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.7\n"
                  "other_policies = 1.3.6.1.4.1.99999.8\ndigests = sha256\n" +
                  sectionLines);
    std::vector<std::string> query = {
        "openssl", "ts", "-query", "-data", document, "-out", folder.file(name + ".tsq")};
    query.insert(query.end(), queryOptions.begin(), queryOptions.end());
    runOk(query);
    std::vector<std::string> reply = {"openssl",
                                      "ts",
                                      "-reply",
                                      "-config",
                                      folder.file(name + ".cnf"),
                                      "-queryfile",
                                      folder.file(name + ".tsq"),
                                      "-out",
                                      folder.file(name + ".tsr")};
    if (tokenOnly)
        reply.push_back("-token_out");
    runOk(reply);
    return readFile(folder.file(name + ".tsr"));
}

std::string TestTsa::replyText(const Bytes& reply) {
    const std::string path = folder.file("text.tsr");
    writeFile(path, reply);
    return runOk({"openssl", "ts", "-reply", "-in", path, "-text"});
}

Bytes tstInfoOf(const ContentInfo& token) {
    auto* signedData = dynamic_cast<const CMSSignedData*>(token.peekContent());
    if (!signedData || !signedData->peekEncapContentInfo()->peekEContent())
        return {};
    const EncapsulatedContentInfo* info = signedData->peekEncapContentInfo();
    return Bytes(info->peekEContent(), info->peekEContent() + info->getEContentLength());
}

Bytes signedAttributeOf(const ContentInfo& token, const char* oidText) {
    auto* signedData = dynamic_cast<const CMSSignedData*>(token.peekContent());
    if (!signedData || !signedData->peekSignerInfos() ||
        signedData->peekSignerInfos()->getCount() == 0)
        return {};
    const Attributes* attributes = signedData->peekSignerInfos()->peekAt(0)->peekSignedAttrs();
    for (int i = 0; attributes && i < attributes->getCount(); ++i) {
        if (!attributes->hasTypeAt(i, oidText))
            continue;
        const AttributeValue* value = attributes->peekAt(i)->peekValues()->peekAt(0);
        return Bytes(value->peekEncoding(), value->peekEncoding() + value->getEncodingLength());
    }
    return {};
}
