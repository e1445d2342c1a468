// The signing request: defaults, derived paths, the text store, and the layer's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rvpades.h"

namespace {

// Owns one request for the length of a test: the destructor frees it even when an ASSERT leaves
// the test early. Copying a Request would free the same pointer twice, so each test declares its
// own.
struct Request {
    rv_pades_request* r = rv_pades_request_new();
    ~Request() { rv_pades_request_free(r); }
};

TEST(PadesRequest, FreshRequestHasTheDefaults) {
    Request req;
    ASSERT_NE(req.r, nullptr);
    EXPECT_EQ(req.r->page, 0);
    EXPECT_EQ(req.r->visible, 1);
    EXPECT_EQ(req.r->clean, 1);
    EXPECT_EQ(req.r->x, -1.0);
    EXPECT_EQ(req.r->y, -1.0);
    for (char* text :
         {req.r->inputPath, req.r->revisedPath, req.r->toSignPath, req.r->signaturePath,
          req.r->outputPath, req.r->signerName, req.r->reason, req.r->location, req.r->imagePath})
        EXPECT_EQ(text, nullptr);
}

// Setting the input path does more than store it. It fills four other paths by adding suffixes,
// the signature's on top of the to-sign path: a.pdf, a.pdf.tosign, a.pdf.tosign.p7s. It also
// resets the signer name, reason and location to empty strings, so "Anna", set before it, is gone;
// callers have to set the input path first and the texts after.
TEST(PadesRequest, InputPathDerivesTheOthers) {
    Request req;
    rv_pades_request_set_signer_name(req.r, "Anna");
    rv_pades_request_set_input_path(req.r, "/tmp/a.pdf");
    EXPECT_STREQ(req.r->inputPath, "/tmp/a.pdf");
    EXPECT_STREQ(req.r->revisedPath, "/tmp/a.pdf.revised");
    EXPECT_STREQ(req.r->toSignPath, "/tmp/a.pdf.tosign");
    EXPECT_STREQ(req.r->signaturePath, "/tmp/a.pdf.tosign.p7s");
    EXPECT_STREQ(req.r->outputPath, "/tmp/a.pdf.signed.pdf");
    EXPECT_STREQ(req.r->signerName, "");
    EXPECT_STREQ(req.r->reason, "");
    EXPECT_STREQ(req.r->location, "");
    rv_pades_request_set_clean(req.r, 7);
    EXPECT_EQ(req.r->clean, 1);
    rv_pades_request_set_clean(req.r, 0);
    EXPECT_EQ(req.r->clean, 0);
    // The page is stored without a range check, so -3 comes back as it went in.
    rv_pades_request_set_page(req.r, -3);
    EXPECT_EQ(req.r->page, -3);
    rv_pades_request_set_position(req.r, 12.5, -7.25);
    EXPECT_EQ(req.r->x, 12.5);
    EXPECT_EQ(req.r->y, -7.25);
}

// Conversion is all or nothing. When all characters fit, each becomes one byte, a base letter and
// its mark together: "e" followed by CC 80 is stored as E8. One character that does not fit leaves
// the whole text in its original bytes.
TEST(PadesRequest, TextsBecomeLatin1WhenTheyFit) {
    struct Case {
        const char* what;
        std::string in;
        std::string stored;
    } cases[] = {
        {"ascii", "Mario Rossi", "Mario Rossi"},
        {"composed", "Citt\xC3\xA0 e Perch\xC3\xA9", "Citt\xE0 e Perch\xE9"},
        // Decomposed as some file systems keep them: base letter, then the combining mark.
        {"decomposed",
         "e\xCC\x80 a\xCC\x81 o\xCC\x82 n\xCC\x83 u\xCC\x88 A\xCC\x8A c\xCC\xA7 Y\xCC\x81 "
         "y\xCC\x88",
         "\xE8 \xE1 \xF4 \xF1 \xFC \xC5 \xE7 \xDD \xFF"},
        // A mark with no Latin-1 letter for it, or a character beyond Latin-1: kept as given.
        {"no latin-1 form", "q\xCC\x81", "q\xCC\x81"},
        {"beyond latin-1", "Euro \xE2\x82\xAC", "Euro \xE2\x82\xAC"},
        {"not utf-8", "caf\xE9", "caf\xE9"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request req;
        rv_pades_request_set_signer_name(req.r, c.in.c_str());
        rv_pades_request_set_reason(req.r, c.in.c_str());
        rv_pades_request_set_location(req.r, c.in.c_str());
        EXPECT_EQ(std::string(req.r->signerName), c.stored);
        EXPECT_EQ(std::string(req.r->reason), c.stored);
        EXPECT_EQ(std::string(req.r->location), c.stored);
    }
}

TEST(PadesRequest, PathsAreKeptAsGiven) {
    Request req;
    const char* path = "/tmp/firme\xCC\x80/firm\xC3\xA8.pdf";
    // The input path goes first because its setter overwrites the four paths derived from it. The
    // test path holds a decomposed and a composed letter, both of which the text setters would
    // turn into E8; a file name changed that way would no longer match the one on disk.
    rv_pades_request_set_input_path(req.r, path);
    rv_pades_request_set_revised_path(req.r, path);
    rv_pades_request_set_tosign_path(req.r, path);
    rv_pades_request_set_signature_path(req.r, path);
    rv_pades_request_set_output_path(req.r, path);
    rv_pades_request_set_image_path(req.r, path);
    for (char* text : {req.r->inputPath, req.r->revisedPath, req.r->toSignPath,
                       req.r->signaturePath, req.r->outputPath, req.r->imagePath})
        EXPECT_STREQ(text, path);
}

TEST(PadesRequest, CopiesAreCutAndAlwaysTerminated) {
    Request req;
    rv_pades_request_set_tosign_path(req.r, "abcdef");
    rv_pades_request_set_signature_path(req.r, "uvwxyz");
    // n counts the terminator: 1 leaves just the NUL, 4 gives "abc", 6 drops the last letter, 7
    // fits exactly and 30 has room to spare. The largest n must stay below 32, because buf[n] is
    // read as the guard byte.
    for (int n : {1, 2, 4, 6, 7, 30}) {
        SCOPED_TRACE(n);
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        rv_pades_request_get_tosign_path(req.r, buf, n);
        EXPECT_EQ(std::string(buf), std::string("abcdef").substr(0, size_t(n - 1)));
        EXPECT_EQ(buf[n], 'Z') << "written past n";
        rv_pades_request_get_signature_path(req.r, buf, n);
        EXPECT_EQ(std::string(buf), std::string("uvwxyz").substr(0, size_t(n - 1)));
        rv_pades_get_version(buf, n);
        EXPECT_EQ(std::string(buf), std::string("15/10/2014").substr(0, size_t(n - 1)));
    }
    // With a size of 0 not even the terminator may be written.
    char untouched = 'Z';
    rv_pades_request_get_tosign_path(req.r, &untouched, 0);
    EXPECT_EQ(untouched, 'Z');
}

// 0 and 1 both read as no error, -1 to -10 have a text each, and a code on either side, such as
// -11 or 2, falls back to the unrecognised one.
TEST(PadesRequest, ErrorTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Nessun errore"},
        {1, "Nessun errore"},
        {-1, "Il PDF e' danneggiato o ha un formato non valido"},
        {-2, "Problemi di allocazione dinamica della memoria"},
        {-3, "Errore nell'apertura/creazione del file"},
        {-4, "Problema nel caricamento del repository di oggetti"},
        {-5,
         "Non e' stato possibile individuare l'offset nel file revisionato per "
         "l'aggiornamento del byterange"},
        {-6,
         "Non e' stato possibile individuare l'offset nel file revisionato per "
         "l'aggiornamento del signcontent"},
        {-7, "Errore nell'input della funzione"},
        {-8, "Il PDF non ha oggetti firma all'indice fornito"},
        {-9, "Non esiste la pagina passata in input"},
        {-10, "Il file e' protetto da password"},
        {-11, "Errore non riconosciuto"},
        {2, "Errore non riconosciuto"},
    };
    for (const Case& c : cases) {
        char buf[256];
        EXPECT_STREQ(rv_pades_get_error_message(c.code, buf, sizeof buf), c.text) << c.code;
    }
    // Eight bytes hold seven characters and the NUL, so the password text is cut after "Il file".
    char small[8];
    EXPECT_STREQ(rv_pades_get_error_message(-10, small, sizeof small), "Il file");
}

}  // namespace
