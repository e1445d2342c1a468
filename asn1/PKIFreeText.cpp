/*
 * Keeps an ordered list of UTF-8 strings and converts it to and from a DER SEQUENCE. Writing takes
 * two passes over the list: contentLength adds up the elements for the header, then encode writes
 * them in the same order. decode replaces the list and, when it fails, leaves the strings reached
 * so far.
 */
#include "PKIFreeText.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagUtf8String = 12;
}  // namespace

PKIFreeText::PKIFreeText() = default;

PKIFreeText::PKIFreeText(const char* text) {
    addCopy(text);
}

PKIFreeText::~PKIFreeText() = default;

PKIFreeText* PKIFreeText::clone() const {
    auto* copy = new PKIFreeText();
    copy->texts = texts;
    return copy;
}

void PKIFreeText::addCopy(const char* text) {
    if (!text)
        return;
    texts.emplace_back();
    texts.back().setText(tagUtf8String, text);
}

char* PKIFreeText::getCopy(int i) const {
    return i >= 0 && size_t(i) < texts.size() ? texts[size_t(i)].newText() : nullptr;
}

uint32_t PKIFreeText::contentLength(Buffer* b) const {
    uint32_t n = 0;
    for (const TextOctets& text : texts)
        n += text.encodedLength(b);
    return n;
}

uint32_t PKIFreeText::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PKIFreeText::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    for (const TextOctets& text : texts)
        text.encode(b);
}

int PKIFreeText::decode(Buffer* b) {
    texts.clear();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // end is a position, not a length: 30 04 0C 02 68 69 read from position 0 gives end 6 and one
    // string.
    while (b->getPosition() < end) {
        texts.emplace_back();
        // A string that reads well but runs past the SEQUENCE is refused here; the loop condition
        // alone would accept it.
        if (!texts.back().read(b, tagUtf8String) || b->getPosition() > end)
            return 0;
    }
    return 1;
}
