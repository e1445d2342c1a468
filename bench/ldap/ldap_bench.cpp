// One CRL fetched from an LDAP server as the verification engine fetches it: anonymous bind, a
// base search for the attribute, the answers up to SearchResultDone, unbind, over one connection
// with a 4 KiB buffer that grows to the message.
//   ldap_bench PORT DN ATTRIBUTE OUT   writes the attribute's first value to OUT
// The value's length goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Buffer.h"
#include "LDAPConnection.h"

namespace {

// Every request goes in a message of ID 1, as in the engine's dialogue.
void request(LDAPConnection& connection, const LDAPOperation& operation) {
    LDAPMessage message;
    message.setMessageID(1);
    message.setProtocolOp(&operation);
    connection.sendMessage(message);
}

// Writes the first value of the attribute in the entry; true when one was written.
bool writeValue(const LDAPOperation& operation, const char* attribute, FILE* out) {
    const auto& attributes = static_cast<const SearchResultEntry&>(operation).attributesView();
    for (size_t i = 0; i < attributes.count(); ++i) {
        const PartialAttribute* found = attributes.view(i);
        if (found->getType() != attribute || !found->valsView() || !found->valsView()->count())
            continue;
        const LdapBytes& value = found->valsView()->view(0)->bytesView();
        fprintf(stderr, "%zu\n", value.size());
        return fwrite(value.data(), 1, value.size(), out) == value.size();
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: ldap_bench PORT DN ATTRIBUTE OUT\n");
        return 2;
    }
    Buffer work(4096);
    LDAPConnection connection(&work, "127.0.0.1", uint16_t(atoi(argv[1])));
    connection.setTimeout(60);
    if (!connection.connect())
        return 1;
    BindRequest bind;
    bind.setVersion(3);
    bind.setSimpleCredentials("");
    request(connection, bind);
    auto answer = connection.receiveMessage();
    if (!answer || static_cast<const LDAPResult*>(answer->peekProtocolOp())->getResultCode() != 0)
        return 1;
    SearchRequest search;
    search.setBaseObject(argv[2]);
    search.setScope(0);
    LDAPFilter filter;
    filter.setChoice(LDAPFilter::present);
    filter.setPresentAttribute("objectclass");
    search.setFilter(&filter);
    AttributeDescriptionList attributes;
    attributes.addCopy(argv[3]);
    attributes.addCopy("modifyTimestamp");
    search.setAttributes(&attributes);
    request(connection, search);
    FILE* out = fopen(argv[4], "wb");
    if (!out)
        return 1;
    bool written = false;
    while ((answer = connection.receiveMessage()) && answer->peekProtocolOp()->getTag() != 0x65)
        if (answer->peekProtocolOp()->getTag() == 0x64)
            written = writeValue(*answer->peekProtocolOp(), argv[3], out) || written;
    fclose(out);
    request(connection, UnbindRequest());
    connection.close();
    return written ? 0 : 1;
}
