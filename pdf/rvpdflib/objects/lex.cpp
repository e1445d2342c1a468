// Lexer of PDF syntax (ISO 32000-1 7.2, 7.3).
#include "lex.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Splits a byte stream into the tokens of PDF syntax, one for each call of rvpdfs_lex. That
// function skips white space and comments, then picks a reader by the first byte of the token:
// number, name, literal string, hex string or keyword. Lookup tables built at compile time class
// the bytes, so that runs of ordinary bytes are copied straight from the stream buffer and the
// byte after a run is examined singly. A byte that ends a token without belonging to it goes back
// to the stream, where the next call finds it.
enum { REGULAR = 0, WHITE = 1, DELIM = 2 };

constexpr struct Classes {
    unsigned char kind[256];
    // Bytes that a name or keyword copies as they are: regular bytes other than '#'.
    bool plain[256];
    // Value initialization sets all of kind to 0, which is REGULAR, so just the white-space and
    // delimiter bytes need an entry. The loop over plain reads kind and has to come last.
    constexpr Classes() : kind(), plain() {
        for (int c : {'\0', '\t', '\n', '\f', '\r', ' '})
            kind[c] = WHITE;
        for (int c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
            kind[c] = DELIM;
        for (int c = 0; c < 256; c++)
            plain[c] = kind[c] == REGULAR && c != '#';
    }
} kClasses;

// The test c >= 0 keeps the end-of-data value -1 from indexing the table.
bool is_white(int c) {
    return c >= 0 && kClasses.kind[c] == WHITE;
}

bool is_delim(int c) {
    return c >= 0 && kClasses.kind[c] == DELIM;
}

// Reads one more byte and gives it back when it does not belong to the token.
void give_back(rvpdf_stream* f, int c) {
    // At the end of the data no byte was consumed, so there is nothing to put back.
    if (c >= 0)
        rvpdf_unread_byte(f);
}

// Copies the buffered bytes accepted by the table into s, at most room of them.
int copy_run(rvpdf_stream* f, char* s, int room, const bool* accept) {
    // Works on what is already buffered and does not refill. A short or empty run may therefore
    // mean the end of the buffer, not of the token, and callers go on with rvpdf_read_byte to find
    // out.
    unsigned char* p = f->rp;
    unsigned char* end = f->wp - p > room ? p + room : f->wp;
    while (p < end && accept[*p])
        p++;
    int n = int(p - f->rp);
    memcpy(s, f->rp, size_t(n));
    f->rp = p;
    return n;
}

constexpr struct Digits {
    bool is[256];
    constexpr Digits() : is() {
        for (int c = '0'; c <= '9'; c++)
            is[c] = true;
    }
} kDigits;

// A number longer than the buffer is refused: cutting it would read its rest as another number.
rvpdf_error lex_number(rvpdf_stream* f, char* s, int size, int first, int* tok, int* len) {
    *tok = first == '.' ? TOK_REAL : TOK_INT;
    int n = 0;
    if (size > 1)
        s[n++] = char(first);
    for (;;) {
        // Room is size - 1 - n because one byte stays reserved for the terminating NUL.
        n += copy_run(f, s + n, size - 1 - n, kDigits.is);
        int c = rvpdf_read_byte(f);
        // One point is allowed. In "1.2.3" the second point finds the token already real and is
        // given back, so the text splits into 1.2 and .3.
        bool more = (c >= '0' && c <= '9') || (c == '.' && *tok == TOK_INT);
        if (!more) {
            give_back(f, c);
            break;
        }
        // Tested after the end of the number, so that one of exactly size - 1 bytes is still
        // accepted; a further digit or point is what makes it too long.
        if (n >= size - 1) {
            *tok = TOK_ERROR;
            return rvpdf_throw(RVPDF_HERE, "number longer than %d bytes", size - 1);
        }
        if (c == '.')
            *tok = TOK_REAL;
        s[n++] = char(c);
    }
    if (size > 0)
        s[n] = 0;
    *len = n;
    return 0;
}

// Where the bytes of a string go: the token buffer while they fit, then the caller's long string.
// Without one, or beyond the largest string the library keeps, the string is refused whole.
class StringOut {
public:
    StringOut(char* buf, int size, std::string* more) : buf_(buf), size_(size), more_(more) {}
    // With size 4, the string "abcdef" puts a to d in the buffer; e finds n_ equal to size_,
    // copies "abcd" to the long string and appends itself, and f is appended too. The long string
    // then holds all six bytes.
    void put(int c) {
        if (n_ < size_) {
            buf_[n_++] = char(c);
            return;
        }
        // Later bytes are still accepted and discarded, so the lexer reads to the end of the
        // refused string and the stream is left after it.
        if (!more_ || n_ >= RVPDFS_MAX_STRING) {
            too_long_ = true;
            return;
        }
        // assign also replaces what an earlier token left there. A string that fits the buffer
        // never touches the long string, so readers must go by the length and not by whether it is
        // empty.
        if (n_ == size_)
            more_->assign(buf_, size_t(size_));
        more_->push_back(char(c));
        n_++;
    }
    int length() const { return n_; }
    bool too_long() const { return too_long_; }

private:
    char* buf_;
    int size_;
    std::string* more_;
    int n_ = 0;
    bool too_long_ = false;
};

// Up to the closing parenthesis or the end of the data, however long.
void lex_string(rvpdf_stream* f, StringOut& out) {
    // Starts at 1 for the parenthesis the caller has consumed. Inner pairs are kept as content:
    // (a(b)c) gives a(b)c.
    int balance = 1;
    for (;;) {
        int c = rvpdf_read_byte(f);
        if (c < 0)
            break;
        if (c == '(') {
            balance++;
        } else if (c == ')') {
            if (--balance == 0)
                break;
        } else if (c == '\\') {
            // The escaped byte is handled in this branch alone, so an escaped parenthesis does not
            // change the balance.
            c = rvpdf_read_byte(f);
            switch (c) {
            case -1:
                return;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case '\r':
                // A backslash before a line end joins the lines and stores nothing; CR LF counts
                // as one line end.
                if (rvpdf_peek_byte(f) == '\n')
                    rvpdf_read_byte(f);
                continue;
            case '\n':
                continue;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                int value = c - '0';
                // Takes one to three octal digits: \1234 gives 1, then 1 * 8 + 2 = 10, then 10 * 8
                // + 3 = 83, and the 4 is an ordinary character.
                for (int digits = 1; digits < 3; digits++) {
                    int d = rvpdf_read_byte(f);
                    if (d < '0' || d > '7') {
                        give_back(f, d);
                        break;
                    }
                    value = value * 8 + (d - '0');
                }
                // Three digits can reach 511, so the high bit is dropped: \777 becomes 255.
                c = value & 0xFF;
                break;
            }
            // For any other byte the backslash is dropped and the byte kept, which covers the
            // escaped parentheses and backslash.
            default:
                break;
            }
        }
        out.put(c);
    }
}

void lex_hex_string(rvpdf_stream* f, StringOut& out) {
    // Holds the first digit of a pair, or -1 between pairs. For <901FA> the loop stores 0x90 and
    // 0x1F and leaves A pending, which becomes 0xA0 after it.
    int high = -1;
    for (;;) {
        int c = rvpdf_read_byte(f);
        if (c < 0 || c == '>')
            break;
        int v = rvpdf_hex_value(c);
        if (v >= 0) {
            if (high < 0) {
                high = v;
            } else {
                out.put(high << 4 | v);
                high = -1;
            }
        } else if (!is_white(c)) {
            rvpdf_warn("ignoring invalid character in hex string: '%c'", c);
        }
    }
    // A final odd digit is followed by an implied 0.
    if (high >= 0)
        out.put(high << 4);
}

// Shared end of both string forms. On refusal *len keeps the 0 that rvpdfs_lex set.
rvpdf_error string_token(StringOut& out, int* tok, int* len) {
    if (out.too_long()) {
        *tok = TOK_ERROR;
        return rvpdf_throw(RVPDF_HERE, "string longer than %d bytes", out.length());
    }
    *len = out.length();
    *tok = TOK_STRING;
    return 0;
}

// The match is exact and case-sensitive. Any other word is TOK_KEYWORD, and the caller tells such
// words apart by the text in buf.
int keyword_token(const char* s) {
    static const struct {
        const char* text;
        int tok;
    } keywords[] = {
        {"R", TOK_R},
        {"true", TOK_TRUE},
        {"false", TOK_FALSE},
        {"null", TOK_NULL},
        {"obj", TOK_OBJ},
        {"endobj", TOK_ENDOBJ},
        {"stream", TOK_STREAM},
        {"endstream", TOK_ENDSTREAM},
        {"xref", TOK_XREF},
        {"trailer", TOK_TRAILER},
        {"startxref", TOK_STARTXREF},
    };
    for (const auto& k : keywords)
        if (strcmp(s, k.text) == 0)
            return k.tok;
    return TOK_KEYWORD;
}

}  // namespace

rvpdf_error rvpdfs_lex_name(rvpdf_stream* f, char* buf, int size) {
    int n = 0;
    for (;;) {
        n += copy_run(f, buf + n, size - 1 - n, kClasses.plain);
        int c = rvpdf_read_byte(f);
        if (c < 0)
            break;
        // Applies to raw bytes, before any # escape is decoded. The ending byte is put back
        // because it may start the next token, as in /Type/Page.
        if (is_white(c) || is_delim(c)) {
            rvpdf_unread_byte(f);
            break;
        }
        // Checked before an escape is read, since an escape takes three bytes of input but one of
        // the buffer.
        if (n >= size - 1)
            return rvpdf_throw(RVPDF_HERE, "name longer than %d bytes", size - 1);
        if (c == '#') {
            int c1 = rvpdf_read_byte(f);
            int h1 = rvpdf_hex_value(c1);
            if (h1 < 0) {
                give_back(f, c1);
                break;
            }
            int c2 = rvpdf_read_byte(f);
            int h2 = rvpdf_hex_value(c2);
            if (h2 < 0) {
                give_back(f, c2);
                buf[n++] = char(h1 << 4);
                break;
            }
            // In A#20B the digits give 2 << 4 | 0 = 32, a space that becomes part of the name
            // instead of ending it.
            c = h1 << 4 | h2;
        }
        buf[n++] = char(c);
    }
    if (size > 0)
        buf[n] = 0;
    return 0;
}

rvpdf_error rvpdfs_lex(int* tok, rvpdf_stream* f, char* buf, int size, int* len,
                       std::string* long_string) {
    *len = 0;
    for (;;) {
        int c = rvpdf_read_byte(f);
        if (c < 0) {
            *tok = TOK_EOF;
            return 0;
        }
        if (kClasses.kind[c] == WHITE)
            continue;
        // Stops after a CR or LF. The LF of a CR LF pair is then skipped as white space, and at
        // the end of the data the next read reports TOK_EOF.
        if (c == '%') {
            do
                c = rvpdf_read_byte(f);
            while (c >= 0 && c != '\n' && c != '\r');
            continue;
        }
        switch (c) {
        case '/': {
            rvpdf_error code = rvpdfs_lex_name(f, buf, size);
            *tok = code ? TOK_ERROR : TOK_NAME;
            *len = code ? 0 : int(strlen(buf));
            return code;
        }
        case '(': {
            StringOut out(buf, size, long_string);
            lex_string(f, out);
            return string_token(out, tok, len);
        }
        case ')':
            *tok = TOK_ERROR;
            return rvpdf_throw(RVPDF_HERE, "lexical error");
        case '<': {
            // One more byte tells a dictionary from a hex string. Otherwise it is already the
            // first digit, or the closing > of an empty string, and has to go back.
            c = rvpdf_read_byte(f);
            if (c == '<') {
                *tok = TOK_OPEN_DICT;
                return 0;
            }
            give_back(f, c);
            StringOut out(buf, size, long_string);
            lex_hex_string(f, out);
            return string_token(out, tok, len);
        }
        case '>':
            c = rvpdf_read_byte(f);
            if (c == '>') {
                *tok = TOK_CLOSE_DICT;
                return 0;
            }
            give_back(f, c);
            *tok = TOK_ERROR;
            return rvpdf_throw(RVPDF_HERE, "lexical error");
        case '[':
            *tok = TOK_OPEN_ARRAY;
            return 0;
        case ']':
            *tok = TOK_CLOSE_ARRAY;
            return 0;
        case '{':
            *tok = TOK_OPEN_BRACE;
            return 0;
        case '}':
            *tok = TOK_CLOSE_BRACE;
            return 0;
        case '+':
        case '-':
        case '.':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return lex_number(f, buf, size, c, tok, len);
        default: {
            rvpdf_error code = 0;
            // The first byte is stored here and the rest is read by the rules of names, so
            // "endobj" is 'e' followed by "ndobj", ending at white space or a delimiter.
            if (size > 1) {
                buf[0] = char(c);
                code = rvpdfs_lex_name(f, buf + 1, size - 1);
            } else if (size > 0) {
                buf[0] = 0;
            }
            *tok = code ? TOK_ERROR : keyword_token(buf);
            *len = code ? 0 : int(strlen(buf));
            return code;
        }
        }
    }
}
