/*
 * Builds a configuration and an LDIF entry in a temporary directory, loads the entry offline with
 * slapadd, then starts slapd on the same database.
 */
#include "testing/peerkit/slapd.h"

#include <signal.h>

#include <filesystem>

namespace peerkit {

SlapdPeer::SlapdPeer(const std::string& crlFile, const std::string& cn,
                     const std::string& extraConfig) {
    std::filesystem::create_directory(dir / "db");
    writeFile(dir / "slapd.conf", "include /etc/ldap/schema/core.schema\npidfile " +
                                      dir.file("slapd.pid") + "\n" + extraConfig +
                                      "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                      "database mdb\nmaxsize 268435456\nsuffix \"o=test\"\n"
                                      "rootdn \"cn=admin,o=test\"\ndirectory " +
                                      dir.file("db") + "\n");
    // The ":<" form makes slapadd read the value from the file URL, so crlFile must be an absolute
    // path.
    writeFile(dir / "entry.ldif",
              "dn: o=test\nobjectClass: organization\no: test\n\n"
              "dn: cn=" +
                  cn + ",o=test\nobjectClass: cRLDistributionPoint\ncn: " + cn +
                  "\ncertificateRevocationList;binary:< file://" + crlFile + "\n");
    runOk({"slapadd", "-q", "-f", dir.file("slapd.conf"), "-l", dir.file("entry.ldif")});
    // Given -d, even at level 0, slapd stays in the foreground, so the pid signalled in the
    // destructor is the server's own.
    peer = std::make_unique<Peer>(std::vector<std::string>{
        "slapd", "-d", "0", "-f", dir.file("slapd.conf"), "-h", "ldap://127.0.0.1:{port}/"});
}

SlapdPeer::~SlapdPeer() {
    kill(peer->pid(), SIGTERM);
    // Waiting here lets slapd finish with its database before the members, dir among them, are
    // destroyed.
    peer->waitForExit();
}

std::string SlapdPeer::url() const {
    return "ldap://127.0.0.1:" + std::to_string(peer->port());
}

}  // namespace peerkit
