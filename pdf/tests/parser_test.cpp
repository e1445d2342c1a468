// Lexer and parser: token tables, edge cases of the syntax, and objects read as qpdf reads them.
#include <gtest/gtest.h>

#include "objects/lex.h"
#include "objects/parse.h"
#include "pdf_test_util.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// One token as the tests compare it; text stays empty for brackets and braces, which are told
// apart by tok alone.
struct Token {
    int tok;
    std::string text;
};

// Lexes the input until the end or the first error and returns the tokens read before it. *error
// receives the code of the last call, so it is 0 when the end was reached normally.
std::vector<Token> lex_all(const std::string& input, int size = 64, rvpdf_error* error = nullptr) {
    rvpdf_stream* f =
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(input.data()), int(input.size()));
    std::vector<char> buf(static_cast<size_t>(size));
    std::vector<Token> out;
    for (;;) {
        int tok;
        int len;
        rvpdf_error code = rvpdfs_lex(&tok, f, buf.data(), size, &len);
        if (error)
            *error = code;
        if (code || tok == TOK_EOF)
            break;
        std::string text;
        // A string may hold NUL bytes, so its text is taken by length. Other tokens are read as C
        // strings. The comparison relies on the order of the token constants: those from TOK_NAME
        // on are the ones whose text is kept.
        if (tok == TOK_STRING)
            text.assign(buf.data(), size_t(len));
        else if (tok >= TOK_NAME)
            text = buf.data();
        out.push_back({tok, text});
        // Ends the loop if the lexer keeps returning tokens without reaching the end of the input.
        if (out.size() > 1000)
            break;
    }
    rvpdf_drop_stream(f);
    return out;
}

// Each input is lexed whole and compared token by token. Numbers split at a second point: "1.5.2"
// is 1.5 and then .2. In names, #41 becomes 'A', a lone digit is padded on the right (#4 is 0x40,
// '@'), and a '#' without hex digits is dropped and ends the name, so "/A#Z" gives the name A and
// the keyword Z.
TEST(Lexer, Tokens) {
    struct Case {
        // A std::string rather than a C string, because the whitespace case begins with a NUL byte
        // and needs its explicit length of 7.
        std::string input;
        // In strings an octal escape takes at most three digits, so \0053 is byte 5 followed by
        // the character 3, and \777 gives the single byte 0xff. An unknown escape loses only its
        // backslash, and a backslash before any form of line end removes both. An odd hex digit is
        // padded with 0: <414> is 0x41 0x40, "A@".
        std::vector<Token> tokens;
    } cases[] = {
        {"1.5.2", {{TOK_REAL, "1.5"}, {TOK_REAL, ".2"}}},
        {"-17 +3 -.5 5. 007",
         {{TOK_INT, "-17"},
          {TOK_INT, "+3"},
          {TOK_REAL, "-.5"},
          {TOK_REAL, "5."},
          {TOK_INT, "007"}}},
        {"/A#41 /A#Z /A#4 /A#00B /#",
         {{TOK_NAME, "AA"},
          {TOK_NAME, "A"},
          {TOK_KEYWORD, "Z"},
          {TOK_NAME, "A@"},
          {TOK_NAME, "A"},
          {TOK_NAME, ""}}},
        {"/Name/Other[/X]",
         {{TOK_NAME, "Name"},
          {TOK_NAME, "Other"},
          {TOK_OPEN_ARRAY, ""},
          {TOK_NAME, "X"},
          {TOK_CLOSE_ARRAY, ""}}},
        {"(a\\8b)", {{TOK_STRING, "a8b"}}},
        {"(\\101)", {{TOK_STRING, "A"}}},
        {"(\\0053)",
         {{TOK_STRING,
           "\x05"
           "3"}}},
        {"(\\7)(\\777)", {{TOK_STRING, "\x07"}, {TOK_STRING, "\xff"}}},
        {"(line\\\ncont\\\r\nmore\\\rend)", {{TOK_STRING, "linecontmoreend"}}},
        {"(\\n\\r\\t\\b\\f\\(\\)\\\\\\q)", {{TOK_STRING, "\n\r\t\b\f()\\q"}}},
        {"(a(b)c)", {{TOK_STRING, "a(b)c"}}},
        {"(unterminated", {{TOK_STRING, "unterminated"}}},
        {"<414> <41 42\n4>", {{TOK_STRING, "A@"}, {TOK_STRING, "AB@"}}},
        {"<>", {{TOK_STRING, ""}}},
        {"<< >> [ ] { }",
         {{TOK_OPEN_DICT, ""},
          {TOK_CLOSE_DICT, ""},
          {TOK_OPEN_ARRAY, ""},
          {TOK_CLOSE_ARRAY, ""},
          {TOK_OPEN_BRACE, ""},
          {TOK_CLOSE_BRACE, ""}}},
        {"R true false null obj endobj stream endstream xref trailer startxref ID",
         {{TOK_R, "R"},
          {TOK_TRUE, "true"},
          {TOK_FALSE, "false"},
          {TOK_NULL, "null"},
          {TOK_OBJ, "obj"},
          {TOK_ENDOBJ, "endobj"},
          {TOK_STREAM, "stream"},
          {TOK_ENDSTREAM, "endstream"},
          {TOK_XREF, "xref"},
          {TOK_TRAILER, "trailer"},
          {TOK_STARTXREF, "startxref"},
          {TOK_KEYWORD, "ID"}}},
        {"% comment\r42%x\n43", {{TOK_INT, "42"}, {TOK_INT, "43"}}},
        {std::string("\x00\t\n\f\r 7", 7), {{TOK_INT, "7"}}},
    };
    for (const Case& c : cases) {
        std::vector<Token> got = lex_all(c.input);
        // Must be an ASSERT: the loop below indexes the expected tokens by the positions of those
        // read, and would run past their end if more came back.
        ASSERT_EQ(got.size(), c.tokens.size()) << c.input;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].tok, c.tokens[i].tok) << c.input << " #" << i;
            EXPECT_EQ(got[i].text, c.tokens[i].text) << c.input << " #" << i;
        }
    }
}

// A stray ")" or a single ">" stops the lexer with -1, also after a good token as in "1 )". A bad
// character in a hex string is only reported and skipped.
TEST(Lexer, Errors) {
    for (const char* input : {")", "> x", "1 )"}) {
        // A new capture for each input, so that a message reported for an earlier one cannot
        // satisfy the check.
        ReportCapture report;
        rvpdf_error code = 0;
        lex_all(input, 64, &code);
        EXPECT_EQ(code, -1) << input;
        EXPECT_TRUE(report.has("lexical error"));
    }
    ReportCapture report;
    std::vector<Token> got = lex_all("<4x1>");
    ASSERT_EQ(got.size(), 1u);
    // The x is left out and the digits on either side of it join: 4 and 1 make 0x41, "A".
    EXPECT_EQ(got[0].text, "A");
    EXPECT_TRUE(report.has("ignoring invalid character in hex string: 'x'"));
}

// Tokens are read whole. A string longer than the token buffer goes on in the caller's long string,
// up to its end; without one it is refused. A longer name, keyword or number is refused: cut, its
// rest would be read as further tokens.
TEST(Lexer, LongTokens) {
    // The cases sit on both sides of the 64-byte buffer. A string of 64 bytes still fits, because
    // its length is returned separately. A name, keyword or number must leave room for a closing
    // NUL, so 63 characters pass and 64 are refused even when a long string is offered.
    struct Case {
        std::string input;
        // Whether the call passes a long string to the lexer; without one, a string that outgrows
        // the buffer gives -1.
        bool long_string;
        rvpdf_error code;
        std::string text;
        std::string next;  // the token after it
    } cases[] = {
        {"(" + std::string(64, 'x') + ") 7", false, 0, std::string(64, 'x'), "7"},
        {"(" + std::string(70, 'y') + "/Pages 4 0 R >> %) 7", true, 0,
         std::string(70, 'y') + "/Pages 4 0 R >> %", "7"},
        {"(" + std::string(70, 'y') + "/Pages 4 0 R >> %) 7", false, -1, "", ""},
        {"(" + std::string(65, 'z') + "(nested)\\)) 7", true, 0, std::string(65, 'z') + "(nested))",
         "7"},
        {"<" + std::string(200, 'A') + "> 7", true, 0, std::string(100, '\xAA'), "7"},
        {"<" + std::string(200, 'A') + "> 7", false, -1, "", ""},
        {"/" + std::string(63, 'n') + " 7", false, 0, std::string(63, 'n'), "7"},
        {"/" + std::string(64, 'n') + " 7", true, -1, "", ""},
        {std::string(64, 'k') + " 7", true, -1, "", ""},
        {std::string(64, '1') + " 7", true, -1, "", ""},
        {"1." + std::string(62, '5') + " 7", true, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        rvpdf_stream* f = rvpdf_open_memory(reinterpret_cast<const unsigned char*>(c.input.data()),
                                            int(c.input.size()));
        std::vector<char> buf(64);
        std::string long_string;
        int tok;
        int len;
        ReportCapture report;
        rvpdf_error code = rvpdfs_lex(&tok, f, buf.data(), int(buf.size()), &len,
                                      c.long_string ? &long_string : nullptr);
        EXPECT_EQ(code, c.code);
        if (code == 0) {
            // A length above the buffer size means the whole text is in long_string, including its
            // beginning; otherwise it is in buf.
            std::string text = tok == TOK_STRING && len > int(buf.size())
                                   ? long_string.substr(0, size_t(len))
                               : tok == TOK_STRING ? std::string(buf.data(), size_t(len))
                                                   : std::string(buf.data());
            EXPECT_EQ(text, c.text);
            // The length counts decoded bytes, not input characters: 200 hex digits give 100.
            EXPECT_EQ(len, int(c.text.size()));
            // Reading one more token shows that the lexer stopped right after the long one. Had
            // the string been cut, its tail "/Pages 4 0 R >> %" would come back here as tokens
            // instead of 7.
            ASSERT_EQ(rvpdfs_lex(&tok, f, buf.data(), int(buf.size()), &len), 0);
            EXPECT_EQ(std::string(buf.data()), c.next);
        } else {
            EXPECT_EQ(tok, TOK_ERROR);
            EXPECT_TRUE(report.has("longer than"))
                << (report.lines().empty() ? "" : report.lines()[0]);
        }
        rvpdf_drop_stream(f);
    }
}

// The parser's return code and the object as text, which is empty when no object came back.
struct Parsed {
    rvpdf_error code;
    std::string dump;
};

// Reads the opening token itself, because the array and dictionary parsers start after it. Input
// that begins with any other token is not parsed and gives an empty dump.
Parsed parse_value(const std::string& input) {
    rvpdf_stream* f =
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(input.data()), int(input.size()));
    std::vector<char> buf(4096);
    int tok;
    int len;
    rvpdf_obj* obj = nullptr;
    rvpdf_error code = rvpdfs_lex(&tok, f, buf.data(), int(buf.size()), &len);
    if (!code && tok == TOK_OPEN_ARRAY)
        code = rvpdfs_parse_array(&obj, nullptr, f, buf.data(), int(buf.size()));
    else if (!code && tok == TOK_OPEN_DICT)
        code = rvpdfs_parse_dict(&obj, nullptr, f, buf.data(), int(buf.size()));
    // The stream goes before the object is dumped, so a parsed object must not depend on the
    // stream it came from.
    rvpdf_drop_stream(f);
    Parsed p{code, obj ? dump_object(obj) : ""};
    if (obj)
        rvpdf_drop_obj(obj);
    return p;
}

// Covers the lookahead for references: integers are held back until it is clear whether an R
// follows, so [1 2 3 R] is 1 and then the reference 2 3 R. Of two equal keys the later value wins.
// The keyword ID ends a dictionary without ">>", with code 0.
TEST(Parser, ArraysAndDictionaries) {
    struct Case {
        std::string input;
        rvpdf_error code;
        // dump_object writes names, strings and keys as hex bytes and references as quoted text:
        // (s) is "b:73", /N is "n:4e", and the key /A is "41".
        std::string dump;
        // Text that must be among the reported messages; null means that the messages are not
        // checked.
        const char* message;
    } cases[] = {
        {"[1 2 R 3]", 0, "[\"1 2 R\", 3]", nullptr},
        {"[1 2 3 R]", 0, "[1, \"2 3 R\"]", nullptr},
        {"[1 2 3 4]", 0, "[1, 2, 3, 4]", nullptr},
        {"[1 R]", -1, "", "cannot parse indirect reference in array"},
        {"[1 2", -1, "", "cannot parse token in array"},
        {"[/A obj]", -1, "", "cannot parse token in array"},
        {"[true false null 1.5 (s) /N [] <<>>]", 0,
         "[true, false, null, {\"real\": 1.5}, \"b:73\", \"n:4e\", [], {}]", nullptr},
        {"<< /A 1/B 2 >>", 0, "{\"41\": 1, \"42\": 2}", nullptr},
        {"<</A 1 0 R/B[1 2]/C<</D 4>>>>", 0,
         "{\"41\": \"1 0 R\", \"42\": [1, 2], \"43\": {\"44\": 4}}", nullptr},
        {"<< /A 1 /A 2 >>", 0, "{\"41\": 2}", nullptr},
        {"<< /W 8 /H 9 ID binary", 0, "{\"57\": 8, \"48\": 9}", nullptr},
        {"<< /A 1 2 >>", -1, "", "invalid indirect reference in dict"},
        {"<< /A 1 (x) >>", -1, "", "invalid indirect reference in dict"},
        {"<< 1 2 >>", -1, "", "invalid key in dict"},
        {"<< /A >> >>", -1, "", "unknown token in dict"},
        {"<< /A", -1, "", "unknown token in dict"},
    };
    for (const Case& c : cases) {
        ReportCapture report;
        Parsed p = parse_value(c.input);
        EXPECT_EQ(p.code, c.code) << c.input;
        EXPECT_EQ(p.dump, c.dump) << c.input;
        if (c.message) {
            EXPECT_TRUE(report.has(c.message)) << c.input;
        }
    }
}

// Fixes the limit from both sides: 256 nested arrays parse, and one more is refused with a message
// that names the limit.
TEST(Parser, NestingIsBounded) {
    std::string ok = std::string(256, '[') + std::string(256, ']');
    EXPECT_EQ(parse_value(ok).code, 0);
    std::string deep = std::string(257, '[') + std::string(257, ']');
    ReportCapture report;
    EXPECT_EQ(parse_value(deep).code, -1);
    EXPECT_TRUE(report.has("nesting deeper than 256 levels"));
    // Opens 100000 levels, arrays and dictionaries in turn, and closes none. The parser has to
    // return an error here rather than recurse once for each level and exhaust the stack.
    std::string mixed;
    for (int i = 0; i < 100000; i++)
        mixed += i % 2 ? "<</K " : "[";
    EXPECT_EQ(parse_value(mixed).code, -1);
}

// What parsing one "N G obj" yields: the value as text, the numbers from its header, and where its
// stream data begins.
struct IndObj {
    rvpdf_error code;
    std::string dump;
    int num, gen, stm_ofs;
};

IndObj parse_ind(const std::string& input) {
    rvpdf_stream* f =
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(input.data()), int(input.size()));
    std::vector<char> buf(4096);
    rvpdf_obj* obj = nullptr;
    // The numbers start at -1, a value no valid header gives, so one that the parser left unset
    // would show.
    IndObj r{0, "", -1, -1, -1};
    r.code = rvpdfs_parse_ind_obj(&obj, nullptr, f, buf.data(), int(buf.size()), &r.num, &r.gen,
                                  &r.stm_ofs);
    rvpdf_drop_stream(f);
    if (obj) {
        r.dump = dump_object(obj);
        rvpdf_drop_obj(obj);
    }
    return r;
}

// Malformed headers and values fail, but two flaws are only reported while the object is kept: a
// missing endobj, and a carriage return without a line feed after "stream". A missing value reads
// as null. The messages carry the numbers read so far, hence (0 0 R) when the object number itself
// is bad and (4 0 R) when the generation is.
TEST(Parser, IndirectObjects) {
    struct Case {
        std::string input;
        rvpdf_error code;
        std::string dump;
        // Offset of the first data byte, or 0 when there is no stream. In "1 0 obj 5 stream\nX"
        // the keyword ends at 16 and the line feed takes one byte, giving 17; \r\n takes two, and
        // spaces before the line end are skipped too.
        int stm_ofs;
        const char* message;
    } cases[] = {
        {"12 0 obj 7 endobj", 0, "7", 0, nullptr},
        {"12 0 obj endobj", 0, "null", 0, nullptr},
        {"12 0 obj 3 4 R endobj", 0, "\"3 4 R\"", 0, nullptr},
        {"1 0 obj 5 stream\nX", 0, "5", 17, nullptr},
        {"1 0 obj << >> stream\r\nDATA", 0, "{}", 22, nullptr},
        {"1 0 obj << >> stream   \nDATA", 0, "{}", 24, nullptr},
        {"1 0 obj << >> stream\rDATA", 0, "{}", 21,
         "line feed missing after stream begin marker (1 0 R)"},
        {"1 0 obj (s) junk", 0, "\"b:73\"", 0, "expected 'endobj' or 'stream' keyword (1 0 R)"},
        {"x 0 obj 1 endobj", -1, "", 0, "expected object number (0 0 R)"},
        {"4 x obj 1 endobj", -1, "", 0, "expected generation number (4 0 R)"},
        {"4 0 xyz 1 endobj", -1, "", 0, "expected 'obj' keyword (4 0 R)"},
        {"4 0 obj 1 2 endobj", -1, "", 0, "expected 'R' keyword (4 0 R)"},
        {"4 0 obj } endobj", -1, "", 0, "syntax error in object (4 0 R)"},
        {"4 0 obj [1 R] endobj", -1, "", 0, "cannot parse indirect object (4 0 R)"},
    };
    for (const Case& c : cases) {
        ReportCapture report;
        IndObj r = parse_ind(c.input);
        EXPECT_EQ(r.code, c.code) << c.input;
        EXPECT_EQ(r.dump, c.dump) << c.input;
        // The offset is compared only on success; a failed parse makes no promise about it.
        if (!c.code) {
            EXPECT_EQ(r.stm_ofs, c.stm_ofs) << c.input;
        }
        if (c.message) {
            EXPECT_TRUE(report.has(c.message)) << c.input;
        }
    }
    // The two numbers differ, so the check would notice if they were swapped.
    IndObj r = parse_ind("12 3 obj 1 endobj");
    EXPECT_EQ(r.num, 12);
    EXPECT_EQ(r.gen, 3);
}

// An object stream member is a bare value with no "obj" header or "endobj" around it. A scalar, a
// container or a reference within one is accepted, while a lone R or a stray ")" is an error.
TEST(Parser, ObjectStreamMembers) {
    struct Case {
        std::string input;
        rvpdf_error code;
        std::string dump;
    } cases[] = {{"<< /A 1 >>", 0, "{\"41\": 1}"}, {"42", 0, "42"}, {"(s)", 0, "\"b:73\""},
                 {"[1 0 R]", 0, "[\"1 0 R\"]"},    {"R", -1, ""},   {")", -1, ""}};
    for (const Case& c : cases) {
        rvpdf_stream* f = rvpdf_open_memory(reinterpret_cast<const unsigned char*>(c.input.data()),
                                            int(c.input.size()));
        char buf[256];
        rvpdf_obj* obj = nullptr;
        ReportCapture report;
        EXPECT_EQ(rvpdfs_parse_stm_obj(&obj, nullptr, f, buf, sizeof buf), c.code) << c.input;
        // With no object the expected text is empty, so this also checks that the failing cases
        // return none.
        EXPECT_EQ(obj ? dump_object(obj) : "", c.dump);
        if (obj)
            rvpdf_drop_obj(obj);
        rvpdf_drop_stream(f);
    }
}

// Escapes, #xx names, nesting and integer lookahead read as qpdf reads them.
TEST(Parser, AgreesWithQpdf) {
    // The first two bodies must stay in place: the trailer's /Root names object 1 as the catalog,
    // and the catalog names object 2 as its page tree. The others are syntax samples, so new ones
    // belong after them.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [] /Count 0 >>",
        "<< /Esc (\\n\\r\\t\\b\\f\\(\\)\\\\\\101\\0053\\7 a\\8b \\q) /Cont (line\\\ncontinued) "
        "/Hex <414> /Hex2 <48 65 6C 6c 6F> /Bal (a(b(c))d) >>",
        "<< /A#20B 1 /C#23D 2 /E#41 3 /Lower#6a 4 >>",
        "[[[[[[[[[[1 [2 [3 <</Deep [4 5 R]>>]]]]]]]]]]]]",
        "<< /A 1/B 2/C 3 0 R/D[4 5 6 0 R 7]/E<</F 8>>/G 9 >>",
        "[1 2 R 3 4 5 6 R 7]",
        "<< /Reals [1.5 -.5 0.001 -12.25 +3] /Big 2147483647 /Neg -2147483647 >>",
        "(top-level \\(string\\) with \\\\ and octal \\351)",
        "[true false null /N 0]",
    };
    TempDir dir;
    std::string pdf = dir.file("syntax.pdf");
    writeFile(pdf, build_pdf(bodies, "/Root 1 0 R"));
    // qpdf has to accept the file first, without errors or warnings; otherwise a difference found
    // later could come from a malformed sample and not from the parser.
    ProgramResult check = run({"qpdf", "--check", pdf}, {}, {}, StandardError::InOutput);
    ASSERT_EQ(check.status, 0) << check.output;
    Doc doc;
    // An ASSERT, because the dump below needs the opened document.
    ASSERT_EQ(rvpdfs_open_xref(&doc.xref, pdf.c_str(), nullptr), 0);
    std::string dump = dir.file("ours.json");
    writeFile(dump, dump_document(doc.xref));
    // Compares the dump with the same PDF as the peer reads it. Any exit status but 0 fails the
    // test and prints the tool's output.
    ProgramResult diff = compare_tool({pdf, dump});
    EXPECT_EQ(diff.status, 0) << diff.output;
}

}  // namespace
