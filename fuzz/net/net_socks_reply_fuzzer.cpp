// A SOCKS5 server's answers (method choice, password check, CONNECT reply with its bound address)
// as the input gives them; the client negotiates with a user and password, to a name and to an
// address by turns.
#include <cstdlib>

#include "Socket.h"
#include "netFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool configured = Socket::setSocksServer("127.0.0.1", 1080, "user", "password");
    (void)configured;
    PeerThatSent peer(data, size);
    Socket socket;
    if (!peer.adoptInto(&socket))
        return 0;
    const int rc = socket.negotiateConnect(size % 2 ? "example.test" : "10.1.2.3", 443);
    if (rc == 0 && !socket.isConnected())
        abort();
    if (rc != 0 && socket.isConnected())
        abort();
    return 0;
}
