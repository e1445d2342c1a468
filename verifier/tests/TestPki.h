// A small PKI made by `openssl ca` at test time: a CA with its index, leaf certificates whose CRL
// distribution point is a URL of the test's HTTP server, revocations and CRLs in DER.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <string>
#include <vector>

class TestCa {
public:
    // keyArgs: the key's options of openssl req ("-newkey", "ec", "-pkeyopt", ...).
    // A CA "CN=<name>" in its own folder below dir; the CDP of its leaves names
    // <crlBase>/<name>.crl. caKeyUsage is the CA certificate's keyUsage value.
    TestCa(const peerkit::TempDir& dir, const std::string& name, const std::string& crlBase,
           const std::string& caKeyUsage = "critical,keyCertSign,cRLSign",
           const std::string& subject = "",
           const std::vector<std::string>& keyArgs = {"-newkey", "rsa:2048"});
    // A new certificate "CN=<cn>" with the extensions of the named section (leaf_ext; ocsp_ext for
    // an OCSP responder, ocsp_noeku for one without OCSPSigning) and extra `openssl ca` options;
    // the PEM path (its key beside it, ".key" for ".pem").
    std::string issue(const std::string& cn, const std::string& section = "leaf_ext",
                      const std::vector<std::string>& options = {},
                      const std::vector<std::string>& keyArgs = {"-newkey", "rsa:2048"});
    // openssl ca -revoke with the extra options (-crl_reason keyCompromise, -crl_hold ...).
    void revoke(const std::string& leaf, const std::vector<std::string>& options);
    // A CRL in DER at the path; extensions from the named section of the configuration.
    void makeCrl(const std::string& path, const std::string& section = "crl_ext",
                 const std::vector<std::string>& options = {});
    const std::string& certificate() const { return caPem; }
    const std::string& key() const { return caKey; }
    std::string config() const { return folder + "/ca.cnf"; }
    std::string index() const { return folder + "/index.txt"; }

private:
    std::string folder;
    std::string caPem;
    std::string caKey;
    std::string name;
    int issued = 0;
};

// openssl 3.0's responder listens on every IPv6 address ([::]); ready once its port is in the
// kernel's table of listening IPv6 sockets (no connection: an empty one stalls it).
bool listeningOnIpv6Any(int port);
