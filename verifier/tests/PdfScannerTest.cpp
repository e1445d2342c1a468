// The engine's PDF scanner over hand-made hostile structures: every walk ends, every read stays
// inside the file or the decoded area, and the tables grow past any fixed size.
#include "verifier/PdfSignatureScanner.h"

#include "LZW.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The byte range is a sample that does not fit the files built here: it ends at 20 + 30 = 50, well
// before their end. The scanner tests need the dictionary to be found, not the signature to
// verify.
const std::string signature =
    "<< /Type /Sig /SubFilter /ETSI.CAdES.detached /ByteRange [0 10 20 30] /Contents <3000> "
    "/M (D:20260101120000Z) >>";

// Objects 1..n, then a cross-reference stream listing them with /W [1 w 1] and the given extra
// dictionary entries; its entries compressed by the toolkit's LZW when asked (no filter else).
std::vector<unsigned char> xrefStreamFile(const std::vector<std::string>& objects, int width,
                                          const std::string& extra, bool lzw = false) {
    // The header is 9 bytes long, so object 1 starts at offset 9.
    std::string file = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::string entries;
    // An entry is the type 1, the offset in width bytes with the highest first, and generation 0.
    // Offset 9 with width 2 gives 01 00 09 00. Bytes beyond the eighth are written as zero,
    // because shifting a 64-bit value by 64 or more is undefined in C++.
    for (size_t offset : offsets) {
        entries += char(1);
        for (int b = width - 1; b >= 0; --b)
            entries += char(b < 8 ? (offset >> (8 * b)) & 0xFF : 0);
        entries += char(0);
    }
    if (lzw) {
        // The buffer leaves room for data that grows when compressed. length goes in as the
        // capacity and is then used as the compressed size.
        std::vector<unsigned char> packed(entries.size() * 2 + 64);
        uint64_t length = packed.size();
        LZW().compressMemory(packed.data(), &length,
                             reinterpret_cast<const unsigned char*>(entries.data()),
                             entries.size());
        entries.assign(packed.begin(), packed.begin() + long(length));
    }
    // The offset is taken before the cross-reference object is appended, so startxref points at
    // its first byte. The /Length written below is that of the entries after any compression.
    const size_t xref = file.size();
    const size_t number = objects.size() + 1;
    file += std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(number) +
            " /Index [1 " + std::to_string(objects.size()) + "] /W [1 " + std::to_string(width) +
            " 1] /Length " + std::to_string(entries.size()) + " " + extra + " >>\nstream\n" +
            entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return {file.begin(), file.end()};
}

TEST(PdfScanner, CrossReferenceStreams) {
    // scanned is the expected return of scanBytes, 255 for a file that was read and 0 for a
    // refused one. "XREF" in extra stands for the offset of the cross-reference stream itself,
    // filled in by the loop.
    struct Case {
        const char* name;
        int width;
        std::string extra;
        unsigned char scanned;
        size_t signatures;
    };
    const Case cases[] = {
        {"plain", 2, "", 255, 1},
        {"a /Prev to itself ends", 2, "/Prev XREF", 255, 1},
        {"width above 4 refused", 9, "", 0, 0},
        {"a filter array refused", 2, "/Filter [/FlateDecode]", 0, 0},
        {"an unknown filter refused", 2, "/Filter /RunLengthDecode", 0, 0},
        {"LZW", 2, "/Filter /LZWDecode", 255, 1},
        {"LZW with its parameters", 2, "/Filter /LZWDecode /DecodeParms << /EarlyChange 1 >>", 255,
         1},
        {"LZW codes widened late refused", 2,
         "/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = c.extra;
        // Every LZW case but the last has its entries compressed.
        const bool lzw =
            extra.find("LZW") != std::string::npos && &c != &cases[std::size(cases) - 1];
        // A first file is built without the extra entries just to learn the offset. The entries
        // are written after that offset, so adding them in the second build does not move it. The
        // 10 skips "startxref" and its newline.
        std::vector<unsigned char> file = xrefStreamFile({signature}, c.width, "", lzw);
        if (extra.find("XREF") != std::string::npos) {
            const std::string text(file.begin(), file.end());
            const size_t xref = std::stoul(text.substr(text.rfind("startxref") + 10));
            extra.replace(extra.find("XREF"), 4, std::to_string(xref));
        }
        file = xrefStreamFile({signature}, c.width, extra, lzw);
        PdfSignatureScanner scanner;
        EXPECT_EQ(c.scanned, scanner.scanBytes(file));
        EXPECT_EQ(c.signatures, scanner.signatures().size());
    }
}

TEST(PdfScanner, LengthPastTheEndRefused) {
    std::vector<unsigned char> file = xrefStreamFile({signature}, 2, "");
    std::string text(file.begin(), file.end());
    // The signature dictionary has no /Length, so the first match is that of the cross-reference
    // stream. The longer number shifts only bytes after the start of that object, so startxref
    // stays right and the length alone is wrong.
    const size_t at = text.find("/Length ") + 8;
    text.replace(at, text.find(' ', at) - at, "99999999");
    PdfSignatureScanner scanner;
    EXPECT_EQ(0, scanner.scanBytes({text.begin(), text.end()}));
}

TEST(PdfScanner, ObjectStreamOffsetsOutsideTheirArea) {
    // Object 1 is an object stream whose header names object 2 at offsets past its content.
    for (const char* header : {"2 0 ", "2 500 ", "2 99999999999 ", "2 "}) {
        SCOPED_TRACE(header);
        const std::string content = std::string(header) + signature;
        std::string file = "%PDF-1.7\n";
        const size_t stream = file.size();
        file += "1 0 obj\n<< /Type /ObjStm /N 1 /First " + std::to_string(strlen(header)) +
                " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                "\nendstream\nendobj\n";
        // With widths 1, 2 and 1, object 1 is a plain object at offset 9: 01 00 09 00. Object 2
        // has type 2, meaning it lies in an object stream: container 1, index 0, so 02 00 01 00.
        std::string entries;
        entries += char(1);
        entries += char(stream >> 8);
        entries += char(stream & 0xFF);
        entries += char(0);
        entries += char(2);
        entries += char(0);
        entries += char(1);
        entries += char(0);
        const size_t xref = file.size();
        file += "3 0 obj\n<< /Type /XRef /Size 3 /Index [1 2] /W [1 2 1] /Length " +
                std::to_string(entries.size()) + " >>\nstream\n" + entries +
                "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        PdfSignatureScanner scanner;
        // A bad header does not fail the scan; the file is still read with 255.
        EXPECT_EQ(255, scanner.scanBytes({file.begin(), file.end()}));
        // Only the well-formed header makes the object visible; it never spans the file.
        for (const auto& s : scanner.signatures())
            EXPECT_FALSE(scanner.rangeIsSound(s));
    }
}

TEST(PdfScanner, FortySignaturesAllRecorded) {
    std::vector<std::string> objects(40, signature);
    std::string file = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = file.size();
    // The section covers objects 0 to 40, hence 41 entries, the first being the free entry for
    // object 0.
    file += "xref\n0 41\n0000000000 65535 f \n";
    char entry[32];
    for (size_t offset : offsets) {
        // A classic entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and a newline.
        snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        file += entry;
    }
    file += "trailer\n<< /Size 41 >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    PdfSignatureScanner scanner;
    EXPECT_EQ(255, scanner.scanBytes({file.begin(), file.end()}));
    // This is an ASSERT because the next line reads the first element.
    ASSERT_EQ(40u, scanner.signatures().size());
    EXPECT_EQ("20260101120000Z", scanner.signatures()[0].signingTime);
}

// The first /Prev leads back to its own table and the second lies past the end of the file. Both
// scans must end with 255, and the signature is counted once even though its table refers to
// itself.
TEST(PdfScanner, ClassicPrevLoopAndForwardPrevEnd) {
    for (const char* prev : {"SELF", "999999"}) {
        SCOPED_TRACE(prev);
        std::string file = "%PDF-1.7\n";
        const size_t object = file.size();
        file += "1 0 obj\n" + signature + "\nendobj\n";
        const size_t xref = file.size();
        char entry[32];
        snprintf(entry, sizeof entry, "%010zu 00000 n \n", object);
        const std::string target = std::string(prev) == "SELF" ? std::to_string(xref) : prev;
        file += "xref\n0 2\n0000000000 65535 f \n" + std::string(entry) +
                "trailer\n<< /Size 2 /Prev " + target + " >>\nstartxref\n" + std::to_string(xref) +
                "\n%%EOF\n";
        PdfSignatureScanner scanner;
        EXPECT_EQ(255, scanner.scanBytes({file.begin(), file.end()}));
        EXPECT_EQ(1u, scanner.signatures().size());
    }
}

}  // namespace

namespace {

// /Cert as a hexadecimal or a literal string (escapes decoded); anything else gives no
// certificate, and a repeated /Cert is no signature.
TEST(PdfScanner, CertificateStrings) {
    // bytes is the expected certificate after decoding. It stays empty where /Cert gives none, and
    // it is not compared where no signature is expected.
    struct Case {
        const char* name;
        std::string cert;
        size_t signatures;
        std::string bytes;
    };
    // In the hexadecimal string the spaces are skipped, leaving the digits 3082. In the literal
    // one \051 is ")", \1 ends at the "b" and gives the byte 01, a backslash before a newline
    // joins the lines, and the balanced (d) needs no escape. The expected literal is split after
    // \x01 because C++ would read the following "bc" as more hexadecimal digits.
    const Case cases[] = {
        {"hexadecimal", "/Cert <30 8 2>", 1, std::string("\x30\x82", 2)},
        {"literal with escapes", "/Cert (a\\051\\(\\n\\\\\\1b\\\nc(d))", 1,
         std::string("a)(\n\\\x01"
                     "bc(d)")},
        {"an array is no certificate", "/Cert [<3082>]", 1, ""},
        {"repeated", "/Cert <30> /Cert <31>", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dictionary = "<< /Type /Sig /SubFilter /adbe.x509.rsa_sha1 " + c.cert +
                                       " /ByteRange [0 10 20 30] /Contents <0400> >>";
        const std::vector<unsigned char> file = xrefStreamFile({dictionary}, 2, "");
        PdfSignatureScanner scanner;
        // The repeated key costs the dictionary its place as a signature, but the scan of the file
        // still succeeds.
        EXPECT_EQ(255, scanner.scanBytes(file));
        ASSERT_EQ(c.signatures, scanner.signatures().size());
        if (c.signatures == 1) {
            const std::vector<unsigned char>& got = scanner.signatures()[0].certificate;
            EXPECT_EQ(c.bytes, std::string(got.begin(), got.end()));
        }
    }
}

}  // namespace
