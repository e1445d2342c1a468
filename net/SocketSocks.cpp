// The SOCKS5 side of Socket and the process-wide table that decides when it is used.
#include "Socket.h"

#include "socketSupport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

using namespace socketSupport;

namespace {

// Both values stay in network order, so an address from the resolver can be masked and compared
// without swapping bytes.
struct Network {
    uint32_t address;  // masked, network order
    uint32_t mask;
};

// One set for the whole process, shared by every Socket. An empty host means that no server is
// set, and an empty user that no password login is offered.
struct SocksSettings {
    char host[Socket::maxSocksText + 1] = {};
    int port = 0;
    char user[Socket::maxSocksText + 1] = {};
    char password[Socket::maxSocksText + 1] = {};
    Network direct[Socket::maxDirectNetworks] = {};
    int directCount = 0;
};

SocksSettings& settings() {
    static SocksSettings s;
    return s;
}

bool fits(const char* text) {
    // Null passes because user and password are optional; setSocksServer tests the host for null
    // itself.
    return !text || strlen(text) <= Socket::maxSocksText;
}

// Copies a text that fits its field, wiping what it held before.
void store(char* field, const char* text) {
    // The whole field is cleared, so a short password leaves no tail of a longer one behind.
    // Unlike memset, explicit_bzero is not optimised away. A null text leaves the field empty.
    explicit_bzero(field, Socket::maxSocksText + 1);
    if (text)
        strcpy(field, text);
}

void addNetwork(uint32_t address, uint32_t mask) {
    SocksSettings& s = settings();
    const Network entry{address & mask, mask};
    for (int i = 0; i < s.directCount; ++i)
        if (s.direct[i].address == entry.address && s.direct[i].mask == entry.mask)
            return;
    if (s.directCount < Socket::maxDirectNetworks)
        s.direct[s.directCount++] = entry;
}

}  // namespace

unsigned char Socket::setSocksServer(const char* host, int port, const char* user,
                                     const char* password) {
    // All texts are checked before any is stored, so a refused text leaves the former settings as
    // they were.
    if (!host || !fits(host) || !fits(user) || !fits(password))
        return 0;
    SocksSettings& s = settings();
    // The two count only as a pair; if either is null, both fields are emptied.
    const bool credentials = user && password;
    store(s.host, host);
    s.port = port;
    store(s.user, credentials ? user : nullptr);
    store(s.password, credentials ? password : nullptr);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    // The networks of the machine's own IPv4 interfaces are to be reached without the server. An
    // interface may have no address at all, hence the null tests. Entries from earlier calls
    // remain.
    for (const ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_netmask && i->ifa_addr->sa_family == AF_INET)
            addNetwork(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr,
                       reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    freeifaddrs(list);
    return 255;
}

unsigned char Socket::addDirectNetwork(const char* address, const char* mask) {
    SocksSettings& s = settings();
    in_addr a, m;
    if (s.directCount >= maxDirectNetworks || !dottedAddress(address, &a) ||
        !dottedAddress(mask, &m))
        return 0;
    s.direct[s.directCount++] = Network{a.s_addr & m.s_addr, m.s_addr};
    return 255;
}

unsigned char Socket::hasSocksServer() {
    return settings().host[0] ? 255 : 0;
}

unsigned char Socket::isReachedDirectly(const char* host) {
    const SocksSettings& s = settings();
    if (!s.host[0])
        return 255;
    in_addr address{};
    if (!lookUp(host, &address))
        address.s_addr = 0;
    for (int i = 0; i < s.directCount; ++i)
        if ((address.s_addr & s.direct[i].mask) == s.direct[i].address)
            return 255;
    return 0;
}

// ---- Negotiation
// ----------------------------------------------------------------------------------

unsigned char Socket::socksHandshake() {
    const SocksSettings& s = settings();
    // Must be the direct connect, since this connection leads to the SOCKS server itself. On
    // success it stays open, ready for one request.
    if (connectDirect(s.host, s.port) != 0)
        return 0;
    return socksNegotiate();
}

// Agrees on a login method over the open connection, and closes that connection if the server
// refuses or answers out of form.
unsigned char Socket::socksNegotiate() {
    const SocksSettings& s = settings();
    const bool withPassword = s.user[0] != '\0';
    // Version 5 offering no authentication, and the user-name method when there is a user.
    const unsigned char greeting[] = {5, uint8_t(withPassword ? 2 : 1), 0, 2};
    unsigned char reply[2];
    // Without a user only the first three bytes go out: version 5, one method, method 0. The chain
    // reads the reply only once it has fully arrived.
    bool accepted =
        send(greeting, withPassword ? 4 : 3) == 0 && receive(reply, 2) == 0 && reply[0] == 5;
    if (accepted && reply[1] == 2 && withPassword) {
        // RFC 1929: version 1, then user and password each after its length byte.
        const size_t userLength = strlen(s.user), passwordLength = strlen(s.password);
        // Room for the version, two length bytes and both texts. User "bob" with password "pw"
        // takes 3 + 3 + 2 = 8 bytes.
        unsigned char request[3 + 2 * maxSocksText];
        request[0] = 1;
        request[1] = uint8_t(userLength);
        memcpy(request + 2, s.user, userLength);
        request[2 + userLength] = uint8_t(passwordLength);
        memcpy(request + 3 + userLength, s.password, passwordLength);
        accepted = send(request, uint32_t(3 + userLength + passwordLength)) == 0 &&
                   receive(reply, 2) == 0 && reply[0] == 1 && reply[1] == 0;
        // Removes the password from the stack once it is sent.
        explicit_bzero(request, sizeof request);
    } else {
        // Only method 0 remains acceptable here; 255, with which a server declines all offers, and
        // a method 2 that was not offered both fail.
        accepted = accepted && reply[1] == 0;
    }
    if (!accepted)
        close();
    return accepted ? 255 : 0;
}

// Sends a request and reads the reply to its last byte, so that what follows on the connection is
// the destination's own data. A non-null bound receives the announced address.
int Socket::socksRequest(const unsigned char* request, uint32_t length, sockaddr_in* bound) {
    // Five bytes can be read whatever the address type: the fifth is either the first IPv4 byte or
    // the length of a name.
    unsigned char reply[5];
    int rc = send(request, length);
    if (rc == 0)
        rc = receive(reply, sizeof reply);
    if (rc != 0) {
        close();
        return rc;
    }
    if (reply[0] != 5 || reply[1] != 0 || reply[2] != 0) {
        close();
        // The server's own code is passed on, and a malformed reply with code 0 becomes 1, so a
        // failure cannot look like success.
        return reply[1] ? reply[1] : 1;
    }
    // The bound address: the rest of an IPv4 address, or of a name, and the port.
    uint32_t rest;
    // Counts what is still unread: three address bytes and two of port for IPv4; for a name of 11
    // bytes, 11 + 2 = 13. Other types, IPv6 among them, are refused.
    if (reply[3] == 1)
        rest = 5;
    else if (reply[3] == 3)
        rest = uint32_t(reply[4]) + 2;
    else {
        close();
        return 1;
    }
    unsigned char tail[255 + 2];
    rc = receive(tail, rest);
    if (rc != 0) {
        close();
        return rc;
    }
    if (!bound)
        return 0;
    bound->sin_family = AF_INET;
    // The port is the last two bytes for both types and already in network order, so it is copied
    // unchanged.
    memcpy(&bound->sin_port, tail + rest - 2, 2);
    if (reply[3] == 1) {
        unsigned char address[4] = {reply[4], tail[0], tail[1], tail[2]};
        memcpy(&bound->sin_addr, address, 4);
        return 0;
    }
    char name[256];
    // The name comes without a terminator; its one-byte length keeps it within 255, which leaves
    // room to add one.
    memcpy(name, tail, reply[4]);
    name[reply[4]] = '\0';
    return lookUp(name, &bound->sin_addr) ? 0 : 1;
}

// ---- CONNECT
// ---------------------------------------------------------------------------------------

int Socket::connectViaSocks(const char* host, int port) {
    // The request has a single byte for the name's length, hence the limit of 255.
    if (connected >= 0 || listening >= 0 || strlen(host) > 255)
        return 1;
    const SocksSettings& s = settings();
    if (connectDirect(s.host, s.port) != 0)
        return 1;
    return negotiateConnect(host, port);
}

// Needs a connection to the server that is already open, and turns it into one to the destination.
int Socket::negotiateConnect(const char* host, int port) {
    const size_t nameLength = strlen(host);
    if (connected < 0 || nameLength > 255)
        return 1;
    if (!socksNegotiate())
        return 1;
    // Version 5, CONNECT, reserved, then the destination: type 1 and four address bytes, or type 3
    // and the name after its length byte; the port high byte first.
    unsigned char request[4 + 1 + 255 + 2] = {5, 1, 0};
    uint32_t length = 4;
    in_addr address;
    // Only a numeric address is sent as bytes. Any other host goes as text, so the server does the
    // lookup.
    if (isNumericAddress(host) && dottedAddress(host, &address)) {
        request[3] = 1;
        memcpy(request + 4, &address, 4);
        length += 4;
    } else {
        request[3] = 3;
        request[4] = uint8_t(nameLength);
        memcpy(request + 5, host, nameLength);
        length += 1 + uint32_t(nameLength);
    }
    // Port 443 is 0x01BB and goes out as 1, 187. An IPv4 request is 4 + 4 + 2 = 10 bytes long.
    request[length++] = uint8_t(port >> 8);
    request[length++] = uint8_t(port);
    return socksRequest(request, length, nullptr);
}
