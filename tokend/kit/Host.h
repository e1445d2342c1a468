// The service loop of a token daemon: the daemon's main hands its token to SecTokendMain, which
// serves one card of one reader (--reader) on a Unix socket of the checked private folder
// (SocketFolder.h). Only a client of the daemon's own uid is served, one request at a time.
//
// Requests (Protocol.h for the line form; K a key record's description, D any record's):
//   probe                                  OK <score> <uid> <name>
//   establish                              OK <print name>
//   list                                   OK <relation>:<description>…
//   read D                                 OK <hex>
//   sign K <digest algorithm> <hex>        OK <hex signature>
//   decrypt K <hex>                        OK <hex clear text>
//     both take class= alg= padding= (the context) and tag=, cred=<type>:<hex>[,…] (credentials)
//   authenticate <mode> [tag= cred=]       OK
//   verify-pin N <hex>, change-pin N <hex old> <hex new>, unverify N       OK
//   pin-status N                           OK <status word>
//   locked                                 OK 0|1
//   acl [tag=T], record-acl D [tag=T]      OK <entry>…
//   (subject:pin:prompt:authorizations:tag:state) owner                                  OK <entry>
//   stop                                   OK, then the daemon ends
// Every failure answers "ERR <class> <code>" (Errors.h); a malformed request is ERR UNIX 22,
// an unknown command ERR UNIX 38, an over-long line ERR UNIX 7 (and the connection closes).
//
// The daemon ends on stop, SIGTERM or SIGINT, when its card leaves the reader or pcscd goes, and
// after --idle seconds (default 60) without a request while no token is established.
#pragma once

#include "tokend/kit/Token.h"

#include <string>

namespace nexa::tokend {

// Runs the daemon; the exit status of its main: 0 after a normal end, 2 on a usage error or
// when the socket cannot be made.
int SecTokendMain(int argc, char** argv, Tokend::Token& token);

// One request line answered by the token (what the loop does for each line); exposed for the
// request parser's fuzz target. Sets stop when the request was "stop".
std::string answerRequest(Tokend::Token& token, const std::string& line, bool& stop);

// An ACL entry as one protocol word, and back.
std::string aclWord(const Tokend::AclEntry& entry);
Tokend::AclEntry parseAclWord(const std::string& word);

}  // namespace nexa::tokend
