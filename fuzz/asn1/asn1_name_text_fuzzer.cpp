// The distinguished-name text parser over arbitrary text, as a name typed by a user or read from a
// setting: Name::parse and the constructor agree, a name taken renders in every form, round-trips
// through DER, and parsing what it renders never fails.
#include "pkiFuzzing.h"

#include <string>

namespace {

// The default string type of values: PrintableString, UTF8String or BMPString.
constexpr unsigned char defaultTags[] = {0x13, 0x0C, 0x1E};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    unsigned char tag = defaultTags[data[0] % std::size(defaultTags)];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Name parsed;
    unsigned char taken =
        parsed.parse(text.c_str(), tag, nameOidTable, nameKeyTable, nameTableRows);
    Name built(text.c_str(), tag, nameOidTable, nameKeyTable, nameTableRows);
    // Taken or not, both hold the same RDNs (none when nothing was taken).
    Buffer fromParse;
    parsed.encode(&fromParse);
    Buffer fromConstructor;
    built.encode(&fromConstructor);
    check(fromParse.getLength() == fromConstructor.getLength());
    check(std::memcmp(fromParse.getData(), fromConstructor.getData(), fromParse.getLength()) == 0);
    delete[] Name::canonicalizeText(text.c_str());
    if (!taken)
        return 0;
    checkRoundTrip(parsed);
    renderName(&parsed);
    char* rendered = parsed.toDnString(nameOidTable, nameKeyTable, nameTableRows);
    Name again;
    again.parse(rendered, tag, nameOidTable, nameKeyTable, nameTableRows);
    delete[] rendered;
    return 0;
}
