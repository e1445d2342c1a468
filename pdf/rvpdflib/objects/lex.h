// Tokens of PDF syntax.
#pragma once

#include <string>

#include "primitive_types/stream_io.h"

enum rvpdfs_token {
    TOK_ERROR = 0,
    TOK_EOF = 1,
    TOK_OPEN_ARRAY = 2,
    TOK_CLOSE_ARRAY = 3,
    TOK_OPEN_DICT = 4,
    TOK_CLOSE_DICT = 5,
    TOK_OPEN_BRACE = 6,
    TOK_CLOSE_BRACE = 7,
    TOK_NAME = 8,
    TOK_INT = 9,
    TOK_REAL = 10,
    TOK_STRING = 11,
    TOK_KEYWORD = 12,
    TOK_R = 13,
    TOK_TRUE = 14,
    TOK_FALSE = 15,
    TOK_NULL = 16,
    TOK_OBJ = 17,
    TOK_ENDOBJ = 18,
    TOK_STREAM = 19,
    TOK_ENDSTREAM = 20,
    TOK_XREF = 21,
    TOK_TRAILER = 22,
    TOK_STARTXREF = 23,
};

// Longest string the lexer keeps; a longer one is refused.
#define RVPDFS_MAX_STRING (1 << 30)

// Reads one token, always whole: a token is never cut so that its rest is read as further tokens.
// Names, numbers and keywords are stored NUL-terminated in at most size - 1 bytes; a longer one is
// refused. A string goes up to its end, its length in *len: its bytes are in buf when they fit in
// size bytes, else all in *long_string; without long_string a longer string is refused.
rvpdf_error rvpdfs_lex(int* tok, rvpdf_stream* f, char* buf, int size, int* len,
                       std::string* long_string = nullptr);
// The rest of a name after its slash, or of a keyword after its first byte.
rvpdf_error rvpdfs_lex_name(rvpdf_stream* f, char* buf, int size);
