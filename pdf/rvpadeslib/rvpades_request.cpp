// The signing request, its one text store, and the layer's texts.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdfutils.h"
#include "rvpades.h"

namespace rvpades {

namespace {

// Letters of ISO 8859-1 that the file system of some systems stores decomposed: a base letter
// followed by a combining mark. Each entry: mark, base letters, their composed code points.
struct Composition {
    // Code point of the combining mark. compose takes the mark from the two UTF-8 bytes after the
    // letter, so only marks from U+0300 to U+033F can ever match.
    int mark;
    // The position of a letter here is the index of its result in composed, so both must be
    // changed together and in the same order; 12 letters are the most an entry can hold.
    const char* bases;
    unsigned char composed[12];
};

const Composition kCompositions[] = {
    {0x300, "AEIOUaeiou", {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9}},
    {0x301,
     "AEIOUYaeiouy",
     {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD}},
    {0x302, "AEIOUaeiou", {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB}},
    {0x303, "ANOano", {0xC3, 0xD1, 0xD5, 0xE3, 0xF1, 0xF5}},
    {0x308, "AEIOUaeiouy", {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF}},
    {0x30A, "Aa", {0xC5, 0xE5}},
    {0x327, "Cc", {0xC7, 0xE7}},
};

// The composed code point of a base letter and a combining mark, or 0.
int compose(char base, int mark) {
    for (const Composition& c : kCompositions) {
        // For "e" and mark 0x301 the entry's bases are "AEIOUYaeiouy"; the letter is at index 7,
        // and composed[7] is 0xE9.
        const char* at = c.mark == mark ? strchr(c.bases, base) : nullptr;
        // strchr also finds the terminator when asked for a zero character, so a zero base is kept
        // from indexing composed.
        if (at && base)
            return c.composed[at - c.bases];
    }
    return 0;
}

// UTF-8 with the decomposed letters above composed; everything else as it was.
std::string composed(const char* text) {
    std::string out;
    // The look ahead stops at the terminator: s[2] is read only when s[1] is 0xCC, so a text
    // ending in a plain letter is not overrun.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; s++) {
        // A combining mark U+0300..U+033F is CC 80..CC BF.
        int letter = s[1] == 0xCC && s[2] >= 0x80 && s[2] <= 0xBF
                         ? compose(char(s[0]), 0x300 + (s[2] - 0x80))
                         : 0;
        // The results lie in U+00C0..U+00FF, which take two UTF-8 bytes. 0xE9 becomes C3 (C0 | 3)
        // and A9 (80 | 29).
        if (letter) {
            out += char(0xC0 | (letter >> 6));
            out += char(0x80 | (letter & 0x3F));
            // Skips the two bytes of the mark; the loop's own step passes the base letter.
            s += 2;
        } else {
            out += char(*s);
        }
    }
    return out;
}

// The UTF-8 text in ISO 8859-1; false when it holds a character that has no place there.
bool to_latin1(const std::string& utf8, std::string* out) {
    // iconv takes the target encoding first and the source encoding second.
    iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
    if (cd == iconv_t(-1))
        return false;
    // A character of ISO 8859-1 takes one byte and at least one in UTF-8, so the output cannot
    // outgrow the input. The extra byte keeps the buffer from being empty for an empty text.
    std::string buf(utf8.size() + 1, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* to = buf.data();
    size_t to_left = buf.size();
    size_t done = iconv(cd, &in, &in_left, &to, &to_left);
    iconv_close(cd);
    // A character outside ISO 8859-1 or a broken UTF-8 sequence ends the conversion with -1. out
    // is not touched then, so a half converted text never reaches the caller.
    if (done == size_t(-1) || in_left)
        return false;
    out->assign(buf.data(), size_t(to - buf.data()));
    return true;
}

// A null text is copied as an empty one. With n of 0 or less buf is not touched, not even to
// terminate it.
void copy_text(char* buf, int n, const char* text) {
    if (n > 0)
        rvpdf_strlcpy(buf, text ? text : "", size_t(n));
}

}  // namespace

// Replaces one text of the request, which owns the new copy. With convert, the text is composed
// first and then turned into ISO 8859-1, because a separate combining mark has no place in that
// encoding.
void setRequestString(char** field, const char* text, bool convert) {
    // The text is copied before the old field is freed further down, so a caller may pass the
    // field's own current value. Null is stored as an empty text.
    std::string stored = text ? text : "";
    if (convert) {
        std::string latin1;
        if (to_latin1(composed(stored.c_str()), &latin1)) {
            printf("%s -> %s\n", stored.c_str(), latin1.c_str());
            stored = latin1;
        } else {
            // A text that does not fit is no error for the caller: the field keeps the UTF-8
            // exactly as given, without the composition.
            perror("iconv failed!");
        }
    }
    rvpdf_free(*field);
    *field = rvpdf_strdup(stored.c_str());
}

}  // namespace rvpades

using rvpades::setRequestString;

// The empty parentheses zero the structure, so the texts start as null and the page as 0. Only the
// defaults that differ from zero are set below. Returns null when memory runs out.
rv_pades_request* rv_pades_request_new() {
    rv_pades_request* request = new (std::nothrow) rv_pades_request();
    if (!request)
        return nullptr;
    request->visible = 1;
    request->x = -1.0;
    request->y = -1.0;
    request->clean = 1;
    return request;
}

void rv_pades_request_free(rv_pades_request* request) {
    if (!request)
        return;
    // A text field added to the request must be listed here as well, or its memory is lost.
    for (char* text : {request->inputPath, request->revisedPath, request->toSignPath,
                       request->signaturePath, request->outputPath, request->signerName,
                       request->reason, request->location, request->imagePath})
        rvpdf_free(text);
    delete request;
}

// Call this before the other path and text setters, since it overwrites what they stored; image,
// page, position and flags stay. "a.pdf" gives "a.pdf.revised", "a.pdf.tosign", "a.pdf.tosign.p7s"
// and "a.pdf.signed.pdf". rv_pades_prepare swaps in a cleaned input through setRequestString
// instead, so that the derived paths survive.
void rv_pades_request_set_input_path(rv_pades_request* request, const char* path) {
    std::string input = path ? path : "";
    setRequestString(&request->inputPath, input.c_str(), false);
    setRequestString(&request->revisedPath, (input + ".revised").c_str(), false);
    setRequestString(&request->toSignPath, (input + ".tosign").c_str(), false);
    setRequestString(&request->signaturePath, (input + ".tosign.p7s").c_str(), false);
    setRequestString(&request->outputPath, (input + ".signed.pdf").c_str(), false);
    setRequestString(&request->signerName, "", false);
    setRequestString(&request->reason, "", false);
    setRequestString(&request->location, "", false);
}

void rv_pades_request_set_revised_path(rv_pades_request* request, const char* path) {
    setRequestString(&request->revisedPath, path, false);
}

void rv_pades_request_set_tosign_path(rv_pades_request* request, const char* path) {
    setRequestString(&request->toSignPath, path, false);
}

void rv_pades_request_set_signature_path(rv_pades_request* request, const char* path) {
    setRequestString(&request->signaturePath, path, false);
}

void rv_pades_request_set_output_path(rv_pades_request* request, const char* path) {
    setRequestString(&request->outputPath, path, false);
}

void rv_pades_request_set_image_path(rv_pades_request* request, const char* path) {
    setRequestString(&request->imagePath, path, false);
}

// The signer's name, reason and location are the texts stored with conversion; paths keep their
// bytes, as they must still name the same file.
void rv_pades_request_set_signer_name(rv_pades_request* request, const char* text) {
    setRequestString(&request->signerName, text, true);
}

void rv_pades_request_set_reason(rv_pades_request* request, const char* text) {
    setRequestString(&request->reason, text, true);
}

void rv_pades_request_set_location(rv_pades_request* request, const char* text) {
    setRequestString(&request->location, text, true);
}

// The number is stored unchecked; whether the page exists can only be known once the input is
// opened.
void rv_pades_request_set_page(rv_pades_request* request, int page) {
    request->page = page;
}

void rv_pades_request_set_visible(rv_pades_request* request, int visible) {
    request->visible = visible;
}

void rv_pades_request_set_clean(rv_pades_request* request, int clean) {
    request->clean = clean ? 1 : 0;
}

void rv_pades_request_set_position(rv_pades_request* request, double x, double y) {
    request->x = x;
    request->y = y;
}

// A path that was never set is null in the request and comes out as an empty text.
void rv_pades_request_get_tosign_path(rv_pades_request* request, char* buf, int n) {
    rvpades::copy_text(buf, n, request->toSignPath);
}

void rv_pades_request_get_signature_path(rv_pades_request* request, char* buf, int n) {
    rvpades::copy_text(buf, n, request->signaturePath);
}

void rv_pades_get_version(char* buf, int n) {
    rvpades::copy_text(buf, n, "15/10/2014");
}

char* rv_pades_get_error_message(int code, char* buf, int n) {
    static const char* const kTexts[] = {
        "Nessun errore",
        "Il PDF e' danneggiato o ha un formato non valido",
        "Problemi di allocazione dinamica della memoria",
        "Errore nell'apertura/creazione del file",
        "Problema nel caricamento del repository di oggetti",
        "Non e' stato possibile individuare l'offset nel file revisionato per l'aggiornamento del "
        "byterange",
        "Non e' stato possibile individuare l'offset nel file revisionato per l'aggiornamento del "
        "signcontent",
        "Errore nell'input della funzione",
        "Il PDF non ha oggetti firma all'indice fornito",
        "Non esiste la pagina passata in input",
        "Il file e' protetto da password",
    };
    const char* text = "Errore non riconosciuto";
    // 1 gives the same text as 0. Codes from 0 to -10 index the table by their negated value, so
    // -7 picks kTexts[7]; the order of the table must follow the RV_PADES_ERR_ codes.
    if (code == 1)
        text = kTexts[0];
    else if (code <= 0 && code >= -10)
        text = kTexts[-code];
    // The text is cut to n - 1 bytes. buf is returned even when n is 0 or less and nothing was
    // written to it.
    rvpades::copy_text(buf, n, text);
    return buf;
}
