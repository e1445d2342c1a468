// Queries on PDF files: pages, signature fields, protection, and the CMS of a signature.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "page_tree.h"
#include "pdfclean.h"
#include "pdfutils.h"
#include "rvpades.h"

using namespace rvpades;

namespace {

// Whether a signature field of the flagged /Fields has the key; the count of such fields.
int count_signature_fields(const Document& doc, const char* key = nullptr) {
    rvpdf_obj* fields = flagged_fields(doc);
    int count = 0;
    for (int i = 0; i < rvpdf_array_len(fields); i++) {
        rvpdf_obj* field = rvpdf_array_get(fields, i);
        // Each true test adds one; with no key given, all signature fields are counted.
        count += is_signature_field(field) && (!key || rvpdf_dict_gets(field, key));
    }
    return count;
}

// A failed create or write gives -3 before commit is reached, so a partly written target is not
// committed.
int write_target(const char* path, const char* data, size_t len) {
    TargetFile target;
    if (target.create(path) || !write_at(target.fd(), data, len, 0))
        return -3;
    return target.commit();
}

}  // namespace

int rv_pades_get_num_pages(rv_pades_request* request, int* count) {
    Document doc;
    int code = doc.open(request->inputPath);
    if (code)
        return code;
    // The number comes from /Count of the page tree's root, without walking the pages. If it is
    // missing, -1 is returned and *count stays as the caller left it.
    rvpdf_obj* total = rvpdf_dict_gets(rvpdf_dict_gets(doc.root(), "Pages"), "Count");
    if (!total)
        return -1;
    *count = rvpdf_to_int(total);
    return 0;
}

int rv_pades_get_page_geometry(const char* path, int page, double box[4], int* rotation) {
    Document doc;
    int code = doc.open(path);
    if (code)
        return code;
    // box and rotation are filled only after both the page lookup and its box succeed; on an error
    // they hold nothing usable.
    PageLookup found;
    if (rvpdf_find_page_obj(doc.xref(), page, &found))
        return -9;
    float corners[4];
    if (!page_box(found, corners))
        return -1;
    for (int i = 0; i < 4; i++)
        box[i] = corners[i];
    *rotation = page_rotation(found);
    return 0;
}

// The results are the box's upper corner, with Y first: a box of 0 0 595 842 gives upperY 842 and
// upperX 595.
int rv_pades_get_page_size(rv_pades_request* request, int page, double* upperY, double* upperX) {
    double box[4];
    int rotation;
    int code = rv_pades_get_page_geometry(request->inputPath, page, box, &rotation);
    if (code)
        return code;
    *upperY = box[3];
    *upperX = box[2];
    return 0;
}

int rv_pades_get_first_page_size(rv_pades_request* request, double* upperY, double* upperX) {
    return rv_pades_get_page_size(request, 0, upperY, upperX);
}

// Stores positions in /Fields, not running signature numbers: for text, signature, text, signature
// it stores 1 and 3 and returns 2. These positions are what extract_cms_from_pdf takes as index. A
// null indexes only counts, and a file that does not open gives 0.
int get_sigfields_indexes(const char* path, int* indexes, int capacity) {
    Document doc;
    if (doc.open(path))
        return 0;
    rvpdf_obj* fields = flagged_fields(doc);
    int n = rvpdf_array_len(fields);
    // The room is compared with the number of all fields, so an array sized by the signature count
    // alone can be refused.
    if (indexes && capacity < n)
        return -1;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (!is_signature_field(rvpdf_array_get(fields, i)))
            continue;
        if (indexes)
            indexes[count] = i;
        count++;
    }
    return count;
}

int is_pdf_protected(const char* path) {
    Document doc;
    // Only -10 means protected; a file that fails to open for another reason gives 0 here, and so
    // 1 from rv_pades_check_protection.
    return doc.open_for_update(path) == -10;
}

int is_pdf_sign_locked(const char* path) {
    Document doc;
    // A file that cannot be opened counts as not locked.
    return !doc.open(path) && count_signature_fields(doc, "Lock") > 0;
}

int rv_pades_check_protection(const char* path) {
    return !is_pdf_protected(path);
}

int rv_pades_check_sign_lock(const char* path) {
    return !is_pdf_sign_locked(path);
}

int rv_pades_run_pdfclean(const char* inputPath, const char* outputPath) {
    return pdfclean(inputPath, outputPath) != -1;
}

int rv_pades_clean(const char* inputPath, const char* outputPath) {
    // Turns the 1 for success into 0, the convention of the functions that return error codes.
    return !rv_pades_run_pdfclean(inputPath, outputPath);
}

int extract_cms_from_pdf(const char* pdfPath, const char* byteRangePath, const char* cmsPath,
                         int index) {
    if (index < 0 || !pdfPath || !cmsPath)
        return -7;
    // Checked before anything is created, since a target that is the PDF itself would replace the
    // file being read.
    if (same_file(pdfPath, cmsPath) || (byteRangePath && same_file(pdfPath, byteRangePath)))
        return -7;
    Document doc;
    int code = doc.open(pdfPath);
    if (code)
        return code;
    rvpdf_obj* field = rvpdf_array_get(flagged_fields(doc), index);
    rvpdf_obj* value = is_signature_field(field) ? rvpdf_dict_gets(field, "V") : nullptr;
    if (!rvpdf_is_dict(value)) {
        rvpades_log(3, "rvpadeslib", "getSignatureValue", __LINE__, "Non eisite la firma cercata");
        return -8;
    }
    rvpdf_obj* contents = rvpdf_dict_gets(value, "Contents");
    // A signature without a string /Contents ends with 0 and neither target written.
    if (!rvpdf_is_string(contents))
        return 0;
    // The whole string is written, including any padding reserved behind the CMS.
    code = write_target(cmsPath, rvpdf_to_str_buf(contents), size_t(rvpdf_to_str_len(contents)));
    if (code)
        return code;
    rvpdf_obj* range = rvpdf_dict_gets(value, "ByteRange");
    if (!byteRangePath || rvpdf_array_len(range) != 4)
        return 0;
    int64_t spans[4];
    for (int i = 0; i < 4; i++)
        spans[i] = rvpdf_to_int(rvpdf_array_get(range, i));
    // The CMS file is already committed here, so -5 means that only the copy of the signed ranges
    // failed.
    return rv_pades_copy_byte_ranges(pdfPath, byteRangePath, spans) ? -5 : 0;
}

int rv_pades_extract_cms(const char* pdfPath, const char* byteRangePath, const char* cmsPath,
                         int index) {
    return extract_cms_from_pdf(pdfPath, byteRangePath, cmsPath, index);
}
