// The two steps around the outside signature. Offsets come from the printed signature dictionary
// and the /ByteRange written from it, and are checked to hold the placeholders before anything is
// patched: a file that holds placeholder texts of its own is never patched in the wrong place.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pdfclean.h"
#include "revision.h"
#include "rvpades.h"

namespace rvpades {

namespace {

const char kCleanedSuffix[] = ".cleaned.pdf";
const char kSignedSuffix[] = ".signed.pdf";

bool set(const char* path) {
    return path && *path;
}

// Signature fields of the input, whatever /SigFlags says: an input that has any is never
// rewritten, which would break the signatures already there.
bool has_signature_fields(const char* path) {
    Document doc;
    if (doc.open(path))
        return false;
    rvpdf_obj* fields = form_fields(doc.root());
    for (int i = 0; i < rvpdf_array_len(fields); i++)
        if (is_signature_field(rvpdf_array_get(fields, i)))
            return true;
    return false;
}

int copy_spans(int from, const int64_t range[4], TargetFile* to) {
    return copy_range(from, range[0], range[1], to->fd(), 0) &&
                   copy_range(from, range[2], range[3], to->fd(), range[1])
               ? 0
               : -3;
}

// The newest signature dictionary of the revised file: the one whose /ByteRange covers the file
// to its end and leaves out exactly a /Contents placeholder, in the last update. Its /Contents
// offset into *at, or -6.
int find_placeholder(const char* revised, int fd, int64_t* at) {
    Document doc;
    if (doc.open(revised))
        return -6;
    int64_t size = file_size(fd);
    std::string expected = contents_placeholder_hex();
    int64_t last_update = rvpdf_to_int(rvpdf_dict_gets(doc.trailer(), "Prev"));
    rvpdf_obj* fields = form_fields(doc.root());
    for (int i = rvpdf_array_len(fields) - 1; i >= 0; i--) {
        rvpdf_obj* range =
            rvpdf_dict_gets(rvpdf_dict_gets(rvpdf_array_get(fields, i), "V"), "ByteRange");
        if (rvpdf_array_len(range) != 4)
            continue;
        int64_t r[4];
        for (int k = 0; k < 4; k++)
            r[k] = rvpdf_to_int(rvpdf_array_get(range, k));
        if (r[0] != 0 || r[1] <= last_update || r[2] != r[1] + kContentsSpan || r[2] + r[3] != size)
            continue;
        std::string found(expected.size(), '\0');
        if (read_at(fd, found.data(), found.size(), r[1]) && found == expected) {
            *at = r[1];
            return 0;
        }
    }
    return -6;
}

// The signature in upper-case hex over the leading digits of the placeholder; the zeros after it
// stay as padding.
int rv_pades_insert_signature(int to, int64_t at, const std::string& signature) {
    std::string hex = upper_hex(signature);
    return write_at(to, hex.data(), hex.size(), at + 1) ? 0 : -3;
}

// The signature file whole, refused before anything is written when the placeholder cannot
// hold it (or it is empty: nothing would be signed).
int read_signature(const char* path, std::string* signature) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -3;
    int64_t size = file_size(fd);
    int code = size <= 0 || size > RV_PADES_SIGNATURE_ROOM ? -6 : 0;
    if (!code) {
        signature->resize(size_t(size));
        code = read_at(fd, signature->data(), signature->size(), 0) ? 0 : -3;
    }
    close(fd);
    return code;
}

}  // namespace

}  // namespace rvpades

using namespace rvpades;

int rv_pades_copy_byte_ranges(const char* source, const char* destination, const int64_t range[4]) {
    if (same_file(source, destination))
        return -7;
    int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return -3;
    int64_t size = file_size(from);
    int code = 0;
    for (int i = 0; i < 4; i++)
        if (range[i] < 0)
            code = -5;
    if (!code && (range[0] + range[1] > size || range[2] + range[3] > size))
        code = -5;
    TargetFile to;
    if (!code)
        code = to.create(destination);
    if (!code)
        code = copy_spans(from, range, &to);
    close(from);
    return code ? code : to.commit();
}

int rv_pades_prepare(rv_pades_request* request) {
    if (!request || !set(request->inputPath) || !set(request->revisedPath) ||
        !set(request->toSignPath))
        return -7;
    if (same_file(request->inputPath, request->revisedPath) ||
        same_file(request->inputPath, request->toSignPath) ||
        same_target(request->revisedPath, request->toSignPath))
        return -7;
    std::string input = request->inputPath;
    std::string cleaned;
    if (request->clean && !has_signature_fields(input.c_str())) {
        cleaned = input + kCleanedSuffix;
        if (pdfclean(input.c_str(), cleaned.c_str()) == 0)
            setRequestString(&request->inputPath, cleaned.c_str(), false);
        else
            cleaned.clear();
    }
    TargetFile revised;
    TargetFile tosign;
    int64_t range[4];
    int code = create_revision(*request, &revised, range);
    if (!code)
        code = tosign.create(request->toSignPath);
    if (!code)
        code = copy_spans(revised.fd(), range, &tosign);
    if (!code)
        code = revised.commit();
    if (!code)
        code = tosign.commit();
    // A signing that failed leaves no cleaned copy behind either.
    if (code && !cleaned.empty()) {
        unlink(cleaned.c_str());
        setRequestString(&request->inputPath, input.c_str(), false);
    }
    return code;
}

int rv_pades_finish(rv_pades_request* request) {
    if (!request || !set(request->revisedPath) || !set(request->signaturePath))
        return -7;
    std::string output = set(request->outputPath)
                             ? std::string(request->outputPath)
                             : std::string(request->revisedPath) + kSignedSuffix;
    if (same_target(output, request->revisedPath) || same_target(output, request->signaturePath))
        return -7;
    std::string signature;
    int code = read_signature(request->signaturePath, &signature);
    if (code)
        return code;
    int from = open(request->revisedPath, O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return -3;
    int64_t at = 0;
    code = find_placeholder(request->revisedPath, from, &at);
    TargetFile to;
    if (!code)
        code = to.create(output);
    if (!code)
        code = copy_range(from, 0, file_size(from), to.fd(), 0) ? 0 : -3;
    close(from);
    if (!code)
        code = rv_pades_insert_signature(to.fd(), at, signature);
    return code ? code : to.commit();
}
