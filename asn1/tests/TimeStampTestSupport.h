// Helpers of the time-stamp tests: a time-stamping authority run by openssl ts in a private
// folder, and what a token carries (its TSTInfo, its signer's signed attributes).
#pragma once

#include "Asn1TestSupport.h"

#include <string>
#include <vector>

class ContentInfo;

class TestTsa {
public:
    // A key and a self-signed time-stamping certificate in the folder; the document stamped.
    explicit TestTsa(const peerkit::TempDir& dir);
    const std::string& certificate() const { return certPem; }
    const std::string& documentPath() const { return document; }
    // openssl ts -reply to a query over the document made with the query options, by a TSA
    // section with the given lines (policies 1.3.6.1.4.1.99999.7 and .8 and sha256 served unless
    // they say otherwise); the reply's (or with -token_out the token's) DER.
    peerkit::Bytes reply(const std::vector<std::string>& queryOptions,
                         const std::string& sectionLines, bool tokenOnly = false);
    // A TSA configuration file with the section lines (as reply takes them); its path.
    std::string config(const std::string& sectionLines);
    // openssl ts -reply -text of a reply.
    std::string replyText(const peerkit::Bytes& reply);

private:
    const peerkit::TempDir& folder;
    std::string certPem;
    std::string keyPem;
    std::string document;
    int configs = 0;
};

// The eContent of a token's CMS signed data: the TSTInfo's DER; empty when there is none.
peerkit::Bytes tstInfoOf(const ContentInfo& token);
// The hashedMessage of a token's TSTInfo; empty when it has none.
peerkit::Bytes imprintOf(const ContentInfo& token);
// openssl dgst -<algorithm> -binary of the bytes.
peerkit::Bytes digestOf(const peerkit::TempDir& dir, const peerkit::Bytes& bytes,
                        const std::string& algorithm);
// The encoding of the first value of the signed attribute of the first signer of a token or
// another CMS or PKCS#7 signed data; empty when there is none.
peerkit::Bytes signedAttributeOf(const ContentInfo& token, const char* oidText);
