// The certificate extensions a signer's element shows: subject directory attributes, certificate
// policies and qualified-certificate statements. A value that does not decode is left out.
#include "Attribute.h"
#include "AttributeList.h"
#include "AttributeValue.h"
#include "AttributeValues.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificatePolicies.h"
#include "DirectoryString.h"
#include "Iso4217CurrencyCode.h"
#include "MonetaryValue.h"
#include "PolicyInformation.h"
#include "PolicyQualifierInfo.h"
#include "PolicyQualifiers.h"
#include "QCStatement.h"
#include "QCStatements.h"
#include "Qualifier.h"
#include "TBSCertificate.h"
#include "Time.h"
#include "UTF8.h"
#include "UserNotice.h"
#include "VerificationReport.h"
#include "XmlDocument.h"
#include "extensionValues.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr const char* directoryAttributesOid = "2.5.29.9";
constexpr const char* policiesOid = "2.5.29.32";
constexpr const char* qcStatementsOid = "1.3.6.1.5.5.7.1.3";

// Null stands both for a missing extension and for one that does not decode, so the callers leave
// out both alike.
template <class T>
std::unique_ptr<T> decodedExtension(const Certificate* certificate, const char* oid) {
    Buffer value;
    if (!attachValue(findExtension(certificate->peekTbsCertificate()->peekExtensions(), oid),
                     &value))
        return nullptr;
    auto decoded = std::make_unique<T>();
    return decoded->decode(&value) == 1 ? std::move(decoded) : nullptr;
}

// Takes over a new[] text and frees it on return; null becomes an empty string.
std::string owned(char* text) {
    std::unique_ptr<char[]> held(text);
    return held ? held.get() : "";
}

// Opens the element before the first child written into it and closes it at the end.
class LazyElement {
public:
    // Only the pointers are kept, so the name has to outlive the object, as the literals passed in
    // this code do.
    LazyElement(XmlDocument* report, const char* name) : report(report), name(name) {}
    ~LazyElement() {
        if (opened)
            report->goToParent();
    }
    // opened is set only when addElement succeeded, so the destructor goes up one level exactly
    // when one was entered. Without this pairing, whatever is written later would land at the
    // wrong level.
    XmlDocument* operator->() {
        if (!opened)
            opened = report->addElement(name) != 0;
        return report;
    }

private:
    XmlDocument* report;
    const char* name;
    bool opened = false;
};

void addDirectoryAttribute(LazyElement* list, const Attribute* attribute) {
    static const struct {
        const char* oid;
        const char* element;
    } texts[] = {{"1.3.6.1.5.5.7.9.3", "gender"},
                 {"1.3.6.1.5.5.7.9.2", "placeOfBirth"},
                 {"1.3.6.1.5.5.7.9.4", "countryOfCitizenship"},
                 {"1.3.6.1.5.5.7.9.5", "countryOfResidence"}};
    const AttributeValues* values = attribute->peekValues();
    // Only the first value of an attribute is shown. An attribute without values writes nothing
    // and so does not open the list.
    const AttributeValue* first = values && values->getCount() > 0 ? values->peekAt(0) : nullptr;
    if (!first)
        return;
    Buffer value;
    value.attach(first->peekEncoding(), first->getEncodingLength());
    // The date of birth is a time and not a string, so it is handled before the table of texts. If
    // it does not decode, no element is written.
    if (attribute->hasType("1.3.6.1.5.5.7.9.1")) {
        Time birth;
        if (birth.decode(&value) == 1)
            (*list)->addTextElement("dateOfBirth", owned(birth.getText()).c_str());
        return;
    }
    for (const auto& entry : texts) {
        if (!attribute->hasType(entry.oid))
            continue;
        // Unlike the date of birth, these elements are written even when the value does not
        // decode, with an empty text.
        DirectoryString text;
        const std::string shown = text.decode(&value) == 1 ? owned(text.toText()) : "";
        (*list)->addTextElement(entry.element, shown.c_str());
    }
}

void addDirectoryAttributes(XmlDocument* report, const Certificate* certificate) {
    std::unique_ptr<AttributeList> attributes =
        decodedExtension<AttributeList>(certificate, directoryAttributesOid);
    // The element appears only once an attribute writes into it: a certificate with none of the
    // five types known here gets no directoryAttributes at all.
    LazyElement list(report, "directoryAttributes");
    for (int i = 0; attributes && i < attributes->getCount(); ++i)
        addDirectoryAttribute(&list, attributes->peekAt(i));
}

void addQualifier(XmlDocument* report, const PolicyQualifierInfo* info) {
    report->addElement("policyQualifier");
    report->addTextElement("policyQualifierID", owned(info->getPolicyQualifierId()).c_str());
    const Qualifier* qualifier = info->peekQualifier();
    // A user notice without explicit text gives only the policyQualifierID. The CPS URI is asked
    // for only when the qualifier is not a user notice.
    const UserNotice* notice = qualifier ? qualifier->peekUserNotice() : nullptr;
    if (notice && notice->getExplicitTextLength() > 0) {
        std::unique_ptr<unsigned char[]> bytes(notice->getExplicitText());
        // The copy is bounded by the length and not by a terminator. The assignment after it cuts
        // the text at the first zero byte, so the bytes 'a', 'b', 0, 'c' become "ab".
        std::string raw(reinterpret_cast<const char*>(bytes.get()),
                        notice->getExplicitTextLength());
        raw = raw.c_str();
        // 12 is the ASN.1 tag of UTF8String, whose bytes are used as they are. Other types are
        // converted from Latin-1, because element texts in the report are UTF-8.
        const std::string shown =
            notice->getExplicitTextType() == 12 ? raw : owned(UTF8::latin1ToUtf8(raw.c_str()));
        report->addTextElement("explicitText", shown.c_str());
    } else if (qualifier && !notice) {
        const std::string uri = owned(qualifier->getCPSuri());
        if (!uri.empty())
            report->addTextElement("cpsUri", uri.c_str());
    }
    report->goToParent();
}

void addPolicies(XmlDocument* report, const Certificate* certificate) {
    std::unique_ptr<CertificatePolicies> policies =
        decodedExtension<CertificatePolicies>(certificate, policiesOid);
    if (!policies || policies->getCount() == 0)
        return;
    // Opened directly and not through LazyElement, since the test above ensures at least one
    // child. Each addElement from here on is paired with a goToParent, the innermost first.
    report->addElement("policyInformationList");
    for (int i = 0; i < policies->getCount(); ++i) {
        const PolicyInformation* policy = policies->peekAt(i);
        report->addElement("policyInformation");
        report->addTextElement("policyID", owned(policy->getPolicyIdentifier()).c_str());
        const PolicyQualifiers* qualifiers = policy->peekPolicyQualifiers();
        if (qualifiers) {
            report->addElement("policyQualifierList");
            for (int j = 0; j < qualifiers->getCount(); ++j)
                addQualifier(report, qualifiers->peekAt(j));
            report->goToParent();
        }
        report->goToParent();
    }
    report->goToParent();
}

// "<currency> <amount * 10^exponent>"; empty for a numeric currency code 0.
std::string limitText(const MonetaryValue& limit) {
    // The value in 64 bits: ten times a 32-bit amount per unit of exponent soon overflows.
    int64_t value = limit.getAmount();
    // An amount of 5 with exponent 3 goes through 50 and 500 to 5000. For a positive amount the
    // comparison with INT64_MAX / 10 keeps each multiplication in range.
    for (int32_t e = 0; e < limit.getExponent() && e < 18 && value < INT64_MAX / 10; ++e)
        value *= 10;
    const Iso4217CurrencyCode* currency = limit.peekCurrency();
    if (!currency)
        return {};
    // The alphabetic code goes before the numeric one: 5000 is shown as "EUR 5000", or as "978
    // 5000" when only the number is given.
    const std::string alphabetic = owned(currency->getAlphabetic());
    char text[64];
    if (!alphabetic.empty())
        snprintf(text, sizeof text, "%s %lld", alphabetic.c_str(), static_cast<long long>(value));
    else if (currency->getNumeric() != 0)
        snprintf(text, sizeof text, "%d %lld", currency->getNumeric(),
                 static_cast<long long>(value));
    else
        return {};
    return text;
}

void addQcStatements(XmlDocument* report, const Certificate* certificate) {
    std::unique_ptr<QCStatements> statements =
        decodedExtension<QCStatements>(certificate, qcStatementsOid);
    // Statements of other kinds are skipped, and if none of the known ones writes anything the
    // list element does not appear.
    LazyElement list(report, "qcStatements");
    for (int i = 0; statements && i < statements->getCount(); ++i) {
        const QCStatement* statement = statements->peekAt(i);
        if (statement->hasStatementId(QCStatement::idQcCompliance)) {
            // The arrow opens the list when needed, and the new element then becomes current.
            // goToParent therefore leads back to the list, where the next statement has to be
            // written.
            list->addElement("qcCompliance");
            report->goToParent();
        } else if (statement->hasStatementId(QCStatement::idQcSSCD)) {
            list->addElement("qcSSCD");
            report->goToParent();
        } else if (statement->hasStatementId(QCStatement::idQcLimitValue)) {
            std::unique_ptr<MonetaryValue> limit(statement->getStatementInfo<MonetaryValue>());
            const std::string shown = limit ? limitText(*limit) : "";
            if (!shown.empty())
                list->addTextElement("qcLimitValue", shown.c_str());
        } else if (statement->hasStatementId(QCStatement::idQcRetentionPeriod)) {
            std::unique_ptr<int32_t> years(statement->getStatementInfo<int32_t>());
            // The pointer is tested and not the number, so a period of 0 years is still written.
            if (years)
                list->addNumberElement("qcRetensionPeriod", *years);
        }
    }
}

}  // namespace

void VerificationReport::addCertificateExtensions(XmlDocument* report,
                                                  const Certificate* certificate) {
    // The helpers use peekTbsCertificate without a test, so a null has to be stopped here. The
    // order of the calls is the order in the report, and each leaves the current node as it found
    // it.
    if (!report || !certificate || !certificate->peekTbsCertificate())
        return;
    addDirectoryAttributes(report, certificate);
    addPolicies(report, certificate);
    addQcStatements(report, certificate);
}
