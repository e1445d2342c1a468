// The texts of the last error: PKCS#11 values by the names PyKCS11's table gives them, the other
// groups by tables of cases.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

namespace {

// The PKCS#11 v2.11 return values that have a text.
std::vector<uint64_t> coveredReturnValues() {
    std::vector<uint64_t> values;
    // Both ends of a pair count: {0x05, 0x0A} gives the six values 5 to 10 and {0x54, 0x54} gives
    // one. Codes in the gaps, such as 0x04, 0x61 and 0x111, are listed in
    // ValuesWithoutAnEntryGiveTheDefaultText, so a value added here must not stay in that list.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0x01, 0x03},   {0x05, 0x0A},   {0x10, 0x13},   {0x20, 0x21},   {0x30, 0x32},
        {0x40, 0x41},   {0x50, 0x51},   {0x54, 0x54},   {0x60, 0x60},   {0x62, 0x6A},
        {0x70, 0x71},   {0x82, 0x82},   {0x90, 0x91},   {0xA0, 0xA4},   {0xB0, 0xB1},
        {0xB3, 0xB8},   {0xC0, 0xC1},   {0xD0, 0xD1},   {0xE0, 0xE2},   {0xF0, 0xF2},
        {0x100, 0x105}, {0x110, 0x110}, {0x112, 0x115}, {0x120, 0x121}, {0x150, 0x150},
        {0x160, 0x160}, {0x170, 0x170}, {0x180, 0x180}, {0x190, 0x191}, {0x1A0, 0x1A1}};
    for (const auto& [first, last] : ranges)
        for (uint64_t v = first; v <= last; ++v)
            values.push_back(v);
    return values;
}

// Goes through the library's last error, so the code stays behind as the current value after the
// call; the check of cvGetLastError after the vendor text relies on that.
std::string textOf(uint64_t code) {
    cvSetLastError(code);
    return cvGetErrorText();
}

}  // namespace

TEST(ErrorTextTest, ReturnValuesHaveTheirStandardNames) {
    // The first argument picks the script's command; the values follow in decimal, the base in
    // which stoull reads them back.
    std::vector<std::string> arguments = {"ckr"};
    for (uint64_t value : coveredReturnValues())
        arguments.push_back(std::to_string(value));
    const std::vector<std::string> lines = linesOf(peerScript(arguments));
    // Without this count, a value the script left out would simply go unchecked, since the loop
    // walks the script's lines and not the values.
    ASSERT_EQ(lines.size(), coveredReturnValues().size());
    for (const std::string& line : lines) {
        // A line is the decimal value, a tab and the name. For 160 (0xA0) the name is
        // CKR_PIN_INCORRECT, but the expected text becomes "PIN errato", because the two PIN
        // errors have Italian texts in place of their names.
        const size_t tab = line.find('\t');
        const uint64_t value = std::stoull(line.substr(0, tab));
        const std::string name = line.substr(tab + 1);
        const std::string expected = value == CKR_PIN_INCORRECT ? "PIN errato"
                                     : value == CKR_PIN_LOCKED  ? "PIN bloccato"
                                                                : name;
        EXPECT_EQ(textOf(value), expected) << name;
    }
    EXPECT_EQ(textOf(0x80000000), "CKR_VENDOR_DEFINED");
    EXPECT_EQ(cvGetLastError(), 0x80000000u) << "the lookup leaves the value";
}

TEST(ErrorTextTest, OtherGroupsHaveTheirTexts) {
    struct Case {
        uint64_t code;
        const char* text;
    };
    // A text does not identify its code: 4700 and 4900 share one, as do 0x90000011 and 0x9000001A,
    // and 0x90000052 reads like CKR_PIN_INCORRECT.
    const Case cases[] = {
        {0, "Errore nell'applicazione, codice:"},
        {4000, "Errore nel formato MIME passato dall'applicativo client alla servlet"},
        {4500, "Informazioni di debug"},
        {4700, "Errori interni dovuti alla libreria MIME"},
        {4900, "Errori interni dovuti alla libreria MIME"},
        {0x80100001, "An internal consistency check failed"},
        {0x8010000C,
         "The operation requires a Smart Card, but no Smart Card is currently in the device"},
        {0x80100017, "The specified reader is not currently available for use"},
        {0x80100019, "The PCI Receive buffer was too small"},
        {0x80100069, "The smart card has been removed, so further communication is not possible"},
        {0x90000001, "Formato di input errato per l'oggetto specificato"},
        {0x90000003, "Errore nella funzione 'BIO_new'"},
        {0x90000008, "Error in function 'BIO_read_filename'"},
        {0x90000011, "Errore nell'apertura del file di output"},
        {0x9000001A, "Errore nell'apertura del file di output"},
        {0x90000034, "L'utente non ha eseguito la login"},
        {0x9000003B, "Certificato scaduto"},
        {0x9000003D, "Buffer overflow"},
        {0x90000044, "Nessun dispositivo di firma rilevato"},
        {0x90000052, "PIN errato"},
        {0x90000060, "Errore, non è un dispositivo di firma CNS"},
        {0x90000062, "Chiave privata non trovata"},
        {0x90000066, "Token già inizializzato"},
        {0x9000006C, "Errore nell'operazione di controfirma"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(textOf(c.code), c.text) << std::hex << c.code;
}

TEST(ErrorTextTest, ValuesWithoutAnEntryGiveTheDefaultText) {
    // Many of these sit right beside a code that has a text: 0x80000001 follows
    // CKR_VENDOR_DEFINED, and 0x80100018 lies between 0x80100017 and 0x80100019. A lookup by range
    // instead of by exact value would fail here.
    const uint64_t codes[] = {0x04,       0x61,       0x111,      0x130,      0x200,
                              0x80000001, 0x80100018, 0x9000003E, 0x9000006D, 0x90000000,
                              1000,       1070,       1080,       4800,       UINT64_MAX};
    for (uint64_t code : codes)
        EXPECT_EQ(textOf(code), "Errore nell'applicazione, codice: nei log") << std::hex << code;
}

TEST(ErrorTextTest, ResetClearsTheLastError) {
    // A nonzero code goes in first, so that the zero read after the reset cannot be a value that
    // was there from the start.
    cvSetLastError(0x68);
    EXPECT_STREQ(cvGetErrorText(), "CKR_KEY_FUNCTION_NOT_PERMITTED");
    EXPECT_EQ(cvResetError(), 0);
    EXPECT_EQ(cvGetLastError(), 0u);
}
