/*
 * Keeps two GeneralizedTime texts and moves them between C strings, owned strings and a DER
 * SEQUENCE. The texts are neither parsed nor compared here, so what a setter receives is what
 * encode hands to the Buffer. Encoding measures the content first because the header with its
 * length is written before the times; contentLength and encode must therefore treat each time
 * alike.
 */
#include "AttCertValidityPeriod.h"

#include "Buffer.h"
#include "derElement.h"

#include <cstring>
#include <memory>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagGeneralizedTime = 24;

char* newText(const std::optional<std::string>& text) {
    if (!text)
        return nullptr;
    auto* copy = new char[text->size() + 1];
    std::memcpy(copy, text->c_str(), text->size() + 1);
    return copy;
}

std::optional<std::string> textOf(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The array from the Buffer is owned at once, so it is released whether or not the read succeeded.
// A failed read empties the target instead of keeping its earlier text.
int readTime(Buffer* b, std::optional<std::string>* out) {
    char* read = nullptr;
    int result = b->readTextTagged(&read, tagGeneralizedTime);
    std::unique_ptr<char[]> owned(read);
    *out = result ? textOf(read) : std::nullopt;
    return result;
}

}  // namespace

AttCertValidityPeriod::AttCertValidityPeriod() = default;

AttCertValidityPeriod::~AttCertValidityPeriod() = default;

AttCertValidityPeriod* AttCertValidityPeriod::clone() const {
    auto* copy = new AttCertValidityPeriod();
    copy->notBeforeTime = notBeforeTime;
    copy->notAfterTime = notAfterTime;
    return copy;
}

char* AttCertValidityPeriod::getNotBeforeTime() const {
    return newText(notBeforeTime);
}

void AttCertValidityPeriod::setNotBeforeTime(const char* text) {
    notBeforeTime = textOf(text);
}

char* AttCertValidityPeriod::getNotAfterTime() const {
    return newText(notAfterTime);
}

void AttCertValidityPeriod::setNotAfterTime(const char* text) {
    notAfterTime = textOf(text);
}

uint32_t AttCertValidityPeriod::contentLength(Buffer* b) const {
    // An absent time goes to the length call as null, just as encode passes null to the write
    // call, so the two sides agree on its size.
    return b->textTaggedEncodedLength(notBeforeTime ? notBeforeTime->c_str() : nullptr,
                                      tagGeneralizedTime) +
           b->textTaggedEncodedLength(notAfterTime ? notAfterTime->c_str() : nullptr,
                                      tagGeneralizedTime);
}

uint32_t AttCertValidityPeriod::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AttCertValidityPeriod::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeTextTagged(notBeforeTime ? notBeforeTime->c_str() : nullptr, tagGeneralizedTime);
    b->writeTextTagged(notAfterTime ? notAfterTime->c_str() : nullptr, tagGeneralizedTime);
}

int AttCertValidityPeriod::decode(Buffer* b) {
    uint32_t end;
    // The chain stops at the first failure: a bad header leaves both times untouched, while a bad
    // first time clears that one and leaves the second as it was. The final position test refuses
    // a SEQUENCE with content left after the two times.
    return readElementHeader(b, tagSequence, &end) && readTime(b, &notBeforeTime) &&
                   readTime(b, &notAfterTime) && b->getPosition() == end
               ? 1
               : 0;
}
