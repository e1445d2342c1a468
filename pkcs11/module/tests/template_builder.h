// A caller's attribute template whose values the test owns, and the way the contract program
// records one ("t:<count>,<type>=<length>=<hex value or nil>...").
#pragma once

#include "testing/peerkit/peerkit.h"

#include <p11-kit/pkcs11.h>

#include <deque>
#include <string>
#include <vector>

class TemplateBuilder {
public:
    TemplateBuilder& value(CK_ATTRIBUTE_TYPE type, const std::string& bytes) {
        values_.push_back(bytes);
        attributes_.push_back({type, values_.back().data(), values_.back().size()});
        return *this;
    }
    TemplateBuilder& number(CK_ATTRIBUTE_TYPE type, CK_ULONG n) {
        return value(type, std::string(reinterpret_cast<const char*>(&n), sizeof n));
    }
    // A size query: no buffer.
    TemplateBuilder& query(CK_ATTRIBUTE_TYPE type) {
        attributes_.push_back({type, nullptr, 0});
        return *this;
    }
    // A buffer of size zero bytes.
    TemplateBuilder& buffer(CK_ATTRIBUTE_TYPE type, size_t size) {
        return value(type, std::string(size, '\0'));
    }

    CK_ATTRIBUTE_PTR data() { return attributes_.data(); }
    CK_ULONG count() const { return attributes_.size(); }
    const CK_ATTRIBUTE& operator[](size_t i) const { return attributes_[i]; }

    // The bytes attribute i holds now (as far as its length goes).
    std::string bytes(size_t i) const {
        const CK_ATTRIBUTE& a = attributes_[i];
        return a.pValue ? std::string(static_cast<const char*>(a.pValue), a.ulValueLen)
                        : std::string();
    }

    std::string recorded() const {
        std::string text = "t:" + std::to_string(attributes_.size());
        for (size_t i = 0; i < attributes_.size(); ++i) {
            const CK_ATTRIBUTE& a = attributes_[i];
            text.append(",")
                .append(std::to_string(a.type))
                .append("=")
                .append(std::to_string(a.ulValueLen));
            text.append("=").append(a.pValue ? peerkit::hex(bytes(i)) : std::string("nil"));
        }
        return text;
    }

private:
    std::deque<std::string> values_;
    std::vector<CK_ATTRIBUTE> attributes_;
};
