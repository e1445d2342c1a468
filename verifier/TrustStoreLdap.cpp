// CRLs and their modification times from LDAP servers: an anonymous bind, one search of the
// distribution point's entry, the entries up to SearchResultDone, an unbind.
#include "TrustStore.h"

#include "CertificateList.h"
#include "HttpClient.h"
#include "LDAPConnection.h"
#include "LDAPFilter.h"
#include "LDAPMessage.h"
#include "LDAPOperation.h"
#include "LDAPValues.h"
#include "SecureBuffer.h"
#include "trustStoreState.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr const char* defaultAttribute = "certificaterevocationlist";
constexpr const char* modifyTimestamp = "modifyTimestamp";
// These are BER application tags in constructed form, 0x60 plus the operation number: 5 for the
// end of a search, 4 for an entry, 1 for the bind answer.
constexpr unsigned char searchResultDone = 0x65;
constexpr unsigned char searchResultEntry = 0x64;
constexpr unsigned char bindResponse = 0x61;

// attribute[?scope[?filter]] of an LDAP URL's query.
struct AttributeSearch {
    std::string attribute;
    unsigned char scope = 0;
    LDAPFilter filter;
};

// Returns the part between question marks, counted from 0: for "crl?sub?cn=x", index 1 gives "sub"
// and index 2 "cn=x". A part that is not there gives an empty string, which parseSearch turns into
// its defaults.
std::string partOf(const std::string& text, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = text.find('?', start);
        if (start == std::string::npos)
            return {};
        ++start;
    }
    // For the last part find returns npos; npos minus start is still larger than the rest, so
    // substr runs to the end.
    return text.substr(start, text.find('?', start) - start);
}

LDAPFilter presentObjectClass() {
    LDAPFilter filter;
    filter.setChoice(LDAPFilter::present);
    filter.setPresentAttribute("objectclass");
    return filter;
}

AttributeSearch parseSearch(const std::string& text) {
    AttributeSearch criteria;
    criteria.attribute = partOf(text, 0);
    const std::string scope = partOf(text, 1);
    const char first =
        scope.empty() ? 'b' : char(std::tolower(static_cast<unsigned char>(scope[0])));
    // Only the first letter counts: "one" gives 1, "sub" gives 2, and "base", an empty scope or
    // any other word gives 0, the entry itself.
    criteria.scope = first == 'o' ? 1 : first == 's' ? 2 : 0;
    const std::string filter = partOf(text, 2);
    const size_t equals = filter.find('=');
    // A filter without "=", or with a wildcard value, asks for any entry.
    if (equals == std::string::npos || filter.compare(equals + 1, 1, "*") == 0) {
        criteria.filter = presentObjectClass();
        return criteria;
    }
    // A filter such as "cn=x" is split at its first "=" into attribute "cn" and value "x", so the
    // value may itself contain "=".
    AttributeValueAssertion assertion;
    assertion.setAttributeDesc(filter.substr(0, equals).c_str());
    assertion.setAssertionValue(filter.substr(equals + 1).c_str());
    criteria.filter.setChoice(LDAPFilter::equalityMatch);
    criteria.filter.setAssertion(&assertion);
    return criteria;
}

// The type cut at ";binary" (any case).
std::string withoutBinary(const std::string& type) {
    // Anything after ";binary" is cut off as well. This lets a type returned with the option match
    // the plain name that was asked for.
    const char* suffix = strcasestr(type.c_str(), ";binary");
    return suffix ? type.substr(0, size_t(suffix - type.c_str())) : type;
}

bool sendOperation(LDAPConnection& connection, const LDAPOperation& operation) {
    LDAPMessage message;
    // A fixed ID is enough because the operations on a connection run one after another, never
    // side by side.
    message.setMessageID(1);
    message.setProtocolOp(&operation);
    return connection.sendMessage(message);
}

bool bindAnonymously(LDAPConnection& connection) {
    BindRequest bind;
    bind.setVersion(3);
    // A simple bind with an empty password and no name set is LDAP's anonymous bind.
    bind.setSimpleCredentials("");
    if (!sendOperation(connection, bind))
        return false;
    std::unique_ptr<LDAPMessage> answer = connection.receiveMessage();
    const auto* result =
        answer ? dynamic_cast<const LDAPResult*>(answer->peekProtocolOp()) : nullptr;
    // Success needs all three: an answer of the result type, the bind response's tag and result
    // code 0. No answer at all leaves result null and fails too.
    return result && result->getTag() == bindResponse && result->getResultCode() == 0;
}

// What a search of one entry brought: the values of the wanted attribute and of modifyTimestamp.
struct Found {
    bool answered = false;
    std::vector<LdapBytes> values;
    std::optional<std::string> modified;
};

// An empty wanted name collects no values, only modifyTimestamp. The answered flag stays false
// when the request could not be sent or nothing came back, which lets callers tell a dead
// connection from an entry without the attribute.
Found search(LDAPConnection& connection, const std::string& dn, const AttributeSearch& criteria,
             const std::vector<std::string>& attributes, const std::string& wanted) {
    SearchRequest request;
    request.setBaseObject(dn.c_str());
    request.setScope(criteria.scope);
    request.setDerefAliases(0);
    request.setTypesOnly(0);
    request.setFilter(&criteria.filter);
    AttributeDescriptionList list;
    for (const std::string& attribute : attributes)
        list.addCopy(attribute.c_str());
    request.setAttributes(&list);
    Found found;
    if (!sendOperation(connection, request))
        return found;
    while (std::unique_ptr<LDAPMessage> answer = connection.receiveMessage()) {
        found.answered = true;
        const LDAPOperation* operation = answer->peekProtocolOp();
        if (!operation || operation->getTag() == searchResultDone)
            break;
        const auto* entry = dynamic_cast<const SearchResultEntry*>(operation);
        // Other messages, such as references to another server, are skipped; the loop goes on
        // until SearchResultDone or until no message comes.
        if (!entry || operation->getTag() != searchResultEntry)
            continue;
        const PartialAttributeList& attributesFound = entry->attributesView();
        for (size_t i = 0; i < attributesFound.count(); ++i) {
            const PartialAttribute* attribute = attributesFound.view(i);
            const std::string type = attribute->getType().value_or("");
            const AttributeValueSet* values = attribute->valsView();
            for (size_t v = 0; values && v < values->count(); ++v) {
                const LdapBytes& bytes = values->view(v)->bytesView();
                // With several entries or values the last timestamp is kept, while the wanted
                // values add up in order of arrival.
                if (type == modifyTimestamp)
                    found.modified = std::string(bytes.begin(), bytes.end());
                else if (!wanted.empty() &&
                         strcasecmp(withoutBinary(type).c_str(), wanted.c_str()) == 0)
                    found.values.push_back(bytes);
            }
        }
    }
    return found;
}

}  // namespace

std::unique_ptr<CertificateList> TrustStore::downloadCrlLdap(const char* host, int port,
                                                             const char* dn, const char* attributes,
                                                             std::unique_ptr<Time>* modified) {
    logInfo(4696);
    LDAPConnection connection(host, uint16_t(port));
    connection.setTimeout(trustState().networkTimeout);
    if (!connection.connect() || !bindAnonymously(connection))
        return nullptr;
    AttributeSearch criteria = parseSearch(attributes);
    const bool binary = strcasestr(criteria.attribute.c_str(), ";binary") != nullptr;
    const std::string wanted = withoutBinary(criteria.attribute);
    // modifyTimestamp is an operational attribute, which servers return only when it is requested
    // by name.
    Found found = search(connection, dn, criteria, {criteria.attribute, modifyTimestamp}, wanted);
    if (!found.answered)
        return nullptr;
    // Servers that hold the CRL as a binary attribute give it only when asked so.
    if (found.values.empty() && !binary) {
        // The second search runs on the same connection and asks only for the binary form. The
        // timestamp found by the first search is kept.
        Found retry = search(connection, dn, criteria, {wanted + ";binary"}, wanted);
        if (!retry.answered)
            return nullptr;
        found.values = std::move(retry.values);
    }
    sendOperation(connection, UnbindRequest());
    connection.close();
    logInfo(4697);
    std::unique_ptr<CertificateList> list;
    // Each value goes through the object's shared buffer and replaces the list before it, so the
    // last one decides the result.
    for (const LdapBytes& value : found.values) {
        buffer->assign(value.data(), uint32_t(value.size()));
        list = decodeCrl();
    }
    if (!list)
        return nullptr;
    *modified = std::make_unique<Time>();
    // Without a timestamp from the server the time of the download stands in, so that a later
    // freshness query still has a date to compare with.
    if (found.modified)
        (*modified)->setGeneralizedTimeText(found.modified->c_str());
    else
        modified->reset(Time::nowGeneralized());
    return list;
}

std::unique_ptr<Time> TrustStore::queryLdapModifyTimestamp(const char* host, int port,
                                                           const char* dn) {
    logInfo(4700);
    LDAPConnection connection(host, uint16_t(port));
    connection.setTimeout(trustState().networkTimeout);
    if (!connection.connect() || !bindAnonymously(connection))
        return nullptr;
    // The default scope 0 with a presence filter on objectclass matches the entry named by dn and
    // nothing below it.
    AttributeSearch criteria;
    criteria.filter = presentObjectClass();
    Found found = search(connection, dn, criteria, {modifyTimestamp}, "");
    // Null is returned only when connecting or binding fails. A server that sends no timestamp
    // gives an empty Time instead.
    auto result = std::make_unique<Time>();
    if (found.modified)
        result->setGeneralizedTimeText(found.modified->c_str());
    sendOperation(connection, UnbindRequest());
    connection.close();
    logInfo(4701);
    return result;
}

// Host, port, base DN and attribute part (attribute?scope?filter) of an LDAP URL.
bool TrustStore::splitLdapUrl(const char* url, std::string* host, int* port, std::string* dn,
                              std::string* attributes) {
    int scheme = 0;
    size_t query = 0;
    if (!HttpClient::parseUrl(url, &scheme, host, port, dn, &query) ||
        scheme != HttpClient::schemeLdap)
        return false;
    // query is the offset of the "?", so the attribute part starts one character later; an offset
    // at or past the end means the URL has none.
    const std::string text(url);
    *attributes = query < text.size() ? text.substr(query + 1) : defaultAttribute;
    // A query may leave out the attribute but still give a scope: "?sub?cn=x" becomes
    // "certificaterevocationlist?sub?cn=x", which parseSearch can then split by position.
    if (attributes->empty() || (*attributes)[0] == '?')
        *attributes = defaultAttribute + *attributes;
    return true;
}
