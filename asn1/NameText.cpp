// The text and XML forms of Name.
#include "AttributeTypeAndValue.h"
#include "Name.h"
#include "XmlDocument.h"
#include "pkiText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Appends printf-style text of any length by formatting twice: first to measure, then into a
// buffer of that size. A format error or an empty result appends nothing.
void appendFormat(std::string* out, const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy of the list.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        // The extra byte is for the NUL that vsnprintf writes; only the n characters before it are
        // appended.
        std::vector<char> piece(size_t(n) + 1);
        std::vsnprintf(piece.data(), piece.size(), format, again);
        out->append(piece.data(), size_t(n));
    }
    va_end(again);
}

// The first row whose OID is exactly the dotted type; -1 when none.
int rowOf(const char* dottedType, const char* const* oidTable, int count) {
    // A null type fails the loop test at once and gives -1. With a count of 0 the table is not
    // read, so it may be null.
    for (int row = 0; dottedType && row < count; ++row)
        if (std::strcmp(oidTable[row], dottedType) == 0)
            return row;
    return -1;
}

// The UTF-8 text, or the locale text falling back to the "#hex" form of values that have none.
std::string textOf(const AttributeTypeAndValue* ava, bool utf8) {
    // For UTF-8 the first step is skipped and getValueUtf8 is asked directly; the locale form
    // turns to it only when getValueText gives null. If both give null, the result is an empty
    // text.
    std::unique_ptr<char[]> text(utf8 ? nullptr : ava->getValueText());
    if (!text)
        text.reset(ava->getValueUtf8());
    return text ? text.get() : "";
}

// Certificate texts are data, never markup.
std::string escapeMarkup(const std::string& text) {
    std::string out;
    // One pass over the bytes, so the "&" of an inserted entity is not escaped again: "R&D"
    // becomes "R&amp;D". Bytes of multi-byte UTF-8 characters are all 0x80 or above and pass
    // through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

// Shared engine of the text writers. The format must take exactly two strings, first the entry and
// then the value. The result is not capped here; callers do that.
std::string Name::joinAvas(const char* const* oidTable, const char* const* entryTable, int count,
                           const char* format, const char* missingEntry, bool utf8) const {
    std::string out;
    forEachAva([&](const AttributeTypeAndValue* ava) {
        std::unique_ptr<char[]> type(ava->getType());
        int row = rowOf(type.get(), oidTable, count);
        const char* entry = row >= 0 ? entryTable[row] : missingEntry ? missingEntry : type.get();
        appendFormat(&out, format, entry ? entry : "", textOf(ava, utf8).c_str());
    });
    return out;
}

char* Name::dnString(const char* const* oidTable, const char* const* keyTable, int count,
                     bool utf8) const {
    // Each attribute adds a comma after itself, so the last one is taken off. This has to happen
    // before the cap, which could otherwise cut the text and leave a character of a value at the
    // end. The check for empty is needed because pop_back on an empty string is undefined.
    std::string dn = joinAvas(oidTable, keyTable, count, "%s=%s,", "??", utf8);
    if (!dn.empty())
        dn.pop_back();
    return newCappedText(dn, textCapacity);
}

char* Name::toText() const {
    // Without tables no row matches, so each line starts with the dotted type.
    return newCappedText(joinAvas(nullptr, nullptr, 0, "    %s: %s\n", nullptr, false),
                         textCapacity);
}

char* Name::toTextUtf8() const {
    return newCappedText(joinAvas(nullptr, nullptr, 0, "    %s: %s\n", nullptr, true),
                         textCapacity);
}

char* Name::toLabelledText(const char* const* oidTable, const char* const* labelTable,
                           int count) const {
    return newCappedText(joinAvas(oidTable, labelTable, count, "\t%s: %s\n", nullptr, false),
                         textCapacity);
}

char* Name::toLabelledTextUtf8(const char* const* oidTable, const char* const* labelTable,
                               int count) const {
    return newCappedText(joinAvas(oidTable, labelTable, count, "\t%s: %s\n", nullptr, true),
                         textCapacity);
}

char* Name::toDnString(const char* const* oidTable, const char* const* keyTable, int count) const {
    return dnString(oidTable, keyTable, count, false);
}

char* Name::toDnStringUtf8(const char* const* oidTable, const char* const* keyTable,
                           int count) const {
    return dnString(oidTable, keyTable, count, true);
}

char* Name::getValueText(const char* oidText) const {
    const AttributeTypeAndValue* ava = findFirst(oidText);
    // Null means either no such attribute or no text of this form. There is no fallback to the
    // other form here, unlike in textOf.
    return ava ? ava->getValueText() : nullptr;
}

char* Name::getValueUtf8(const char* oidText) const {
    const AttributeTypeAndValue* ava = findFirst(oidText);
    return ava ? ava->getValueUtf8() : nullptr;
}

void Name::toXml(const char* const* oidTable, const char* const* elementTable, int count,
                 XmlDocument* document) const {
    forEachAva([&](const AttributeTypeAndValue* ava) {
        std::unique_ptr<char[]> type(ava->getType());
        std::string text = textOf(ava, true);
        int row = rowOf(type.get(), oidTable, count);
        if (row >= 0) {
            document->addTextElement(elementTable[row], text.c_str());
            return;
        }
        document->addElement("oid");
        document->addAttribute("value", type.get());
        document->addText(text.c_str());
        // Steps back up from the "oid" element, so that the next attribute becomes its sibling and
        // not its child.
        document->goToParent();
    });
}

char* Name::toXmlText(const char* const* oidTable, const char* const* elementTable,
                      int count) const {
    std::string out;
    forEachAva([&](const AttributeTypeAndValue* ava) {
        std::unique_ptr<char[]> type(ava->getType());
        // Only the value is escaped, before it goes into the format; the element names from the
        // table are written as they are.
        std::string text = escapeMarkup(textOf(ava, true));
        int row = rowOf(type.get(), oidTable, count);
        if (row >= 0)
            appendFormat(&out, "<%s>\n\t%s\n</%s>\n", elementTable[row], text.c_str(),
                         elementTable[row]);
        else
            appendFormat(&out, "<oid value = \"%s\">\n\t%s\n</oid>\n", type ? type.get() : "",
                         text.c_str());
    });
    return newCappedText(out, textCapacity);
}

char* Name::toAttributeLines(const char* const* oidTable, const char* const* nameTable,
                             int count) const {
    std::string out;
    // One counter per table row. A negative count is taken as 0, since the cast to size_t would
    // make it huge.
    std::vector<unsigned char> seen(size_t(count > 0 ? count : 0));
    forEachAva([&](const AttributeTypeAndValue* ava) {
        std::unique_ptr<char[]> type(ava->getType());
        int row = rowOf(type.get(), oidTable, count);
        if (row < 0)
            return;
        std::string text = escapeMarkup(textOf(ava, true));
        // Takes the number of earlier attributes of this row, then counts this one. Three values
        // a, b, c in a row named OU come out as OU="a", OU1="b" and OU2="c". Rows are counted
        // apart even if their names are the same.
        unsigned char earlier = seen[size_t(row)]++;
        if (earlier == 0)
            appendFormat(&out, "       %s=\"%s\"\n\n", nameTable[row], text.c_str());
        else
            appendFormat(&out, "       %s%d=\"%s\"\n\n", nameTable[row], int(earlier),
                         text.c_str());
    });
    return newCappedText(out, textCapacity);
}
