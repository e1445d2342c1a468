// RFC 5280 DistributionPointName ::= CHOICE { fullName [0] IMPLICIT GeneralNames,
// nameRelativeToCRLIssuer [1] IMPLICIT RelativeDistinguishedName }. One alternative at a time:
// each setter drops both before keeping its copy.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class GeneralNames;
class RelativeDistinguishedName;

class DistributionPointName {
public:
    DistributionPointName();
    DistributionPointName(const DistributionPointName&) = delete;
    DistributionPointName& operator=(const DistributionPointName&) = delete;
    ~DistributionPointName();

    DistributionPointName* clone() const;
    // Copies in (null clears both) and out (delete by the caller; null when absent).
    void setFullName(const GeneralNames* names);
    GeneralNames* getFullName() const;
    const GeneralNames* peekFullName() const { return fullName.get(); }
    void setNameRelativeToCRLIssuer(const RelativeDistinguishedName* name);
    RelativeDistinguishedName* getNameRelativeToCRLIssuer() const;
    const RelativeDistinguishedName* peekNameRelativeToCRLIssuer() const {
        return nameRelativeToCRLIssuer.get();
    }

    // Nothing when neither alternative is held.
    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // [0] or [1]; any other tag fails.
    int decode(Buffer* b);

private:
    std::unique_ptr<GeneralNames> fullName;
    std::unique_ptr<RelativeDistinguishedName> nameRelativeToCRLIssuer;
};
