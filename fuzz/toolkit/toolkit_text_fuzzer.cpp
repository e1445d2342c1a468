// Drives the time and character-string decoders, the time text setters and the UTF-8 converters
// with arbitrary bytes. Whatever decodes must encode to bytes that decode to the same value.
#include "Buffer.h"
#include "ISO10646.h"
#include "Time.h"
#include "UTF8.h"
#include "Unicode.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// No text and an empty one compare equal: a UTF8 without text is written as an empty string.
bool sameText(const wchar_t* a, const wchar_t* b) {
    // wcscmp must not be given a null pointer, so null is replaced by an empty text first.
    return std::wcscmp(a ? a : L"", b ? b : L"") == 0;
}

void decodeTime(const uint8_t* data, size_t size) {
    Buffer b;
    b.attach(data, uint32_t(size));
    Time t;
    if (!t.decode(&b)) {
        // A failed decode must leave the time marked as unset, not half filled.
        check(t.getSeconds() == -1);
        return;
    }
    check(t.getMicroseconds() >= 0 && t.getMicroseconds() <= 999999);
    Buffer out;
    t.encode(&out);
    check(out.getLength() == t.encodedLength(&out));
    Time back;
    check(back.decode(&out) == 1);
    // equals answers 255 for equal, not 1. The tag is compared apart, so a UTCTime must not come
    // back as a GeneralizedTime.
    check(back.equals(&t) == 255 && back.getTag() == t.getTag());
    std::unique_ptr<char[]> a(t.getText()), c(back.getText());
    check(std::strcmp(a.get(), c.get()) == 0);
    std::unique_ptr<char[]> shown(t.getGmtText());
    check(std::strlen(shown.get()) < 64);
}

// The factory supplies both the object decoded and the one that reads its encoding, so no state
// passes between them except through the bytes.
void decodeString(const uint8_t* data, size_t size, const std::function<ISO10646*()>& make) {
    Buffer b;
    b.attach(data, uint32_t(size));
    std::unique_ptr<ISO10646> s(make());
    if (!s->decode(&b))
        return;
    Buffer out;
    s->encode(&out);
    check(out.getLength() == s->encodedLength(&out));
    std::unique_ptr<ISO10646> back(make());
    check(back->decode(&out) == 1);
    check(sameText(back->peekText(), s->peekText()));
    std::unique_ptr<char[]> local(s->toMultibyte());
    // Null is allowed only where there is no text; characters the locale cannot show must not lead
    // to it.
    check(!local == !s->peekText());
}

// One object takes all the setters in turn, so each also meets what the previous text left behind.
void setTexts(const std::string& text) {
    Time t;
    t.setUtcTimeText(text.c_str());
    t.setGeneralizedTimeText(text.c_str());
    std::unique_ptr<char[]> kept(t.getText());
    check(std::strlen(kept.get()) <= Time::maxTextLength);
    char area[32];
    t.formatGmt(area, sizeof area, "%d/%m/%Y %H:%M:%S");
    t.setUtcDateText(text.c_str());
    t.setGeneralizedDateText(text.c_str());
    // Tries both signs: a text of 3 bytes gives -97, 3 and -3.
    t.addDate(int(text.size()) - 100, int(text.size()), -int(text.size()));
}

void convertUtf8(const std::string& text) {
    UTF8 s(text.c_str());
    std::unique_ptr<char[]> utf8(s.getUtf8());
    // Compared with s and not with the input, as malformed UTF-8 need not survive the first
    // conversion.
    UTF8 again(utf8.get());
    check(sameText(again.peekText(), s.peekText()));
    std::unique_ptr<char[]> latin(UTF8::latin1ToUtf8(text.c_str()));
    UTF8 fromLatin(latin.get());
    // Each Latin-1 byte is one character, even though bytes from 0x80 up take two in UTF-8: 0xE9
    // becomes C3 A9 and still counts as one.
    check(fromLatin.getLength() == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeTime(data, size);
    decodeString(data, size, [] { return new ISO10646; });
    decodeString(data, size, [] { return new UTF8; });
    decodeString(data, size, [] { return new Unicode; });

    std::string text(reinterpret_cast<const char*>(data), size);
    // Cuts the text at its first NUL, so that text.size() agrees with what functions taking a C
    // string see.
    text = text.c_str();
    setTexts(text);
    convertUtf8(text);
    // Takes the raw input, not the cut text, so NUL bytes and odd sizes occur here.
    Unicode pairs(data, unsigned(size));
    std::unique_ptr<uint16_t[]> units(pairs.getUcs2());
    return 0;
}
