// The incremental update of a signing: the signature field with its widget, the signature
// dictionary with its placeholders, the rewritten form, catalog, page and information objects,
// and a cross-reference section (a table or a stream, as the input has).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pdfutils.h"
#include "rvpades.h"

namespace rvpades {

// The /Contents placeholder: RV_PADES_SIGNATURE_ROOM bytes starting with this marker, the rest 0.
extern const unsigned char kContentsMarker[16];
// The /ByteRange placeholder, a literal string of 92 letters (94 bytes printed).
extern const char kByteRangePlaceholder[];
// The /Contents placeholder as the compact form prints it: "<", the marker's hex digits, zeros,
// ">".
std::string contents_placeholder_hex();
// Characters between the opening angle bracket of /Contents and the byte after its closing one.
const int64_t kContentsSpan = 2 * RV_PADES_SIGNATURE_ROOM + 2;

// The template's prototype objects, by number.
enum TemplateObject {
    kTemplateCatalog = 27,
    kTemplateSignature = 76,
    kTemplateN0 = 77,
    kTemplateN2 = 79,
    kTemplateFont = 80,
    kTemplateFrm = 83,
    kTemplateAp = 84,
    kTemplateWidget = 85,
};

struct Written {
    int num;
    int gen;         // or the index in the object stream (type 2)
    int64_t offset;  // or the number of the object stream (type 2)
    int type = 1;    // 1 an object in the file, 2 a member of an object stream
};

// The objects of one update as they are written, and the numbers new objects take.
class UpdateWriter {
public:
    UpdateWriter(FILE* file, int first_new) : file_(file), counter_(first_new - 1) {}
    int allocate() { return ++counter_; }
    int counter() const { return counter_; }
    FILE* file() const { return file_; }
    // Writes one object: 0, -3 when the file refuses the bytes, -1 when the number is written
    // already or the numbers do not fit a cross-reference entry.
    int write(int num, int gen, rvpdf_obj* obj, const rvpdf_buffer* stream = nullptr);
    // Notes where an object the caller writes itself begins; codes as write.
    int begin(int num, int gen);
    const std::vector<Written>& written() const { return written_; }

private:
    FILE* file_;
    int counter_;
    std::vector<Written> written_;
};

// A template object copied for change (the copy is the caller's); null when it does not load.
Obj template_copy(rvpdfs_xref* templ, int num);

// Writes the update into revised, a new file that receives a copy of the input first, and fills
// the /ByteRange: 0 or a negative code. The revised file is left to the caller to commit.
int create_revision(const rv_pades_request& request, TargetFile* revised, int64_t byte_range[4]);

}  // namespace rvpades
