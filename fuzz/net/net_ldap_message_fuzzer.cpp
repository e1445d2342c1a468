// One LDAP message as a server's bytes: decoded, and when it decodes, encoded again to the same
// length and decoded from that encoding, which must give the same bytes.
#include <cstdlib>
#include <cstring>

#include "Buffer.h"
#include "LDAPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Buffer in;
    in.append(data, uint32_t(size));
    LDAPMessage message;
    if (!message.decode(in))
        return 0;
    if (in.getPosition() > size)
        abort();
    Buffer out;
    message.encode(out);
    if (out.getLength() != message.encodedLength())
        abort();
    LDAPMessage again;
    if (!again.decode(out))
        abort();
    Buffer second;
    again.encode(second);
    if (second.getLength() != out.getLength() ||
        std::memcmp(second.getData(), out.getData(), out.getLength()) != 0)
        abort();
    return 0;
}
