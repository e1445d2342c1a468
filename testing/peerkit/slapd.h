// A slapd of a test's own on a free 127.0.0.1 port: one entry "cn=<cn>,o=test" of class
// cRLDistributionPoint holding a CRL file as certificateRevocationList;binary, loaded by slapadd
// into a temporary database. Stopped with SIGTERM when the object goes away.
#pragma once

#include "testing/peerkit/launcher.h"

#include <memory>
#include <string>

namespace peerkit {

class SlapdPeer {
public:
    // extraConfig: global configuration lines ("disallow bind_anon\n") put before the database.
    explicit SlapdPeer(const std::string& crlFile, const std::string& cn = "Root CA",
                       const std::string& extraConfig = "");
    ~SlapdPeer();
    SlapdPeer(const SlapdPeer&) = delete;
    SlapdPeer& operator=(const SlapdPeer&) = delete;
    int port() const { return peer->port(); }
    // "ldap://127.0.0.1:<port>"
    std::string url() const;

private:
    TempDir dir;
    std::unique_ptr<Peer> peer;
};

}  // namespace peerkit
