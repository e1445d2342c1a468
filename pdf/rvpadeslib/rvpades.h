// The PAdES layer: a signing request, the two steps around an outside detached CAdES signature,
// and queries on PDF files.
//
// A signing: rv_pades_prepare writes the revised file (the input plus one incremental update with
// the signature field and placeholders) and the to-sign file (the bytes its /ByteRange covers);
// the caller signs the to-sign file into the signature file; rv_pades_finish writes the output,
// the revised file with the signature in its /Contents.
//
// Results: 0 for success, or a negative code of the table below (rv_pades_get_error_message).
// Every file the layer writes goes first to a temporary file beside it and is renamed into place
// when complete; inputs are only read, and a target that is one of the inputs is refused (-7).
#pragma once

#include <cstdint>

#define RV_PADES_OK 0
#define RV_PADES_ERR_DAMAGED (-1)
#define RV_PADES_ERR_MEMORY (-2)
#define RV_PADES_ERR_FILE (-3)
#define RV_PADES_ERR_TEMPLATE (-4)
#define RV_PADES_ERR_BYTERANGE (-5)
#define RV_PADES_ERR_CONTENTS (-6)
#define RV_PADES_ERR_INPUT (-7)
#define RV_PADES_ERR_NO_SIGNATURE (-8)
#define RV_PADES_ERR_PAGE (-9)
#define RV_PADES_ERR_PROTECTED (-10)

// Bytes of the signature the /Contents placeholder holds.
#define RV_PADES_SIGNATURE_ROOM 5000

// Texts are owned by the request. Paths are kept as given; the signer's name, the reason and the
// location are turned from UTF-8 (composed or decomposed) into ISO 8859-1 when they fit in it.
struct rv_pades_request {
    char* inputPath;
    char* revisedPath;
    char* toSignPath;
    char* signaturePath;
    char* outputPath;
    char* signerName;
    char* reason;
    char* location;
    int page;  // zero-based
    int visible;
    double x, y;  // centre of the visible signature; -1 or less: the default place
    char* imagePath;
    int clean;
};

rv_pades_request* rv_pades_request_new();
void rv_pades_request_free(rv_pades_request* request);

// Sets the input and derives the other paths from it (".revised", ".tosign", ".tosign.p7s",
// ".signed.pdf"); the signer's name, reason and location become empty.
void rv_pades_request_set_input_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_revised_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_tosign_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_signature_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_output_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_image_path(rv_pades_request* request, const char* path);
void rv_pades_request_set_signer_name(rv_pades_request* request, const char* text);
void rv_pades_request_set_reason(rv_pades_request* request, const char* text);
void rv_pades_request_set_location(rv_pades_request* request, const char* text);
void rv_pades_request_set_page(rv_pades_request* request, int page);
void rv_pades_request_set_visible(rv_pades_request* request, int visible);
void rv_pades_request_set_clean(rv_pades_request* request, int clean);
void rv_pades_request_set_position(rv_pades_request* request, double x, double y);
// Copy at most n - 1 bytes of the path, always terminated (nothing with n <= 0).
void rv_pades_request_get_tosign_path(rv_pades_request* request, char* buf, int n);
void rv_pades_request_get_signature_path(rv_pades_request* request, char* buf, int n);

int rv_pades_prepare(rv_pades_request* request);
int rv_pades_finish(rv_pades_request* request);
// The two spans (offset, length, offset, length) of source into destination: 0, -3 when a file
// cannot be opened or made, -5 when a span lies outside the source.
int rv_pades_copy_byte_ranges(const char* source, const char* destination, const int64_t range[4]);

void rv_pades_get_version(char* buf, int n);
char* rv_pades_get_error_message(int code, char* buf, int n);

// Queries on the request's input, or on a path.
int rv_pades_get_num_pages(rv_pades_request* request, int* count);
int rv_pades_get_page_size(rv_pades_request* request, int page, double* upperY, double* upperX);
int rv_pades_get_first_page_size(rv_pades_request* request, double* upperY, double* upperX);
// The page's visible box (the crop box within the media box: x0, y0, x1, y1) and its /Rotate
// (0, 90, 180 or 270) in the file at path; 0, or below 0 when the page cannot be found.
int rv_pades_get_page_geometry(const char* path, int page, double box[4], int* rotation);
// Signature fields in /Fields when /SigFlags has bit 1 (their positions in /Fields into indexes);
// -1 when capacity is below the length of /Fields.
int get_sigfields_indexes(const char* path, int* indexes, int capacity);
int is_pdf_protected(const char* path);
int is_pdf_sign_locked(const char* path);
int rv_pades_check_protection(const char* path);
int rv_pades_check_sign_lock(const char* path);
int rv_pades_run_pdfclean(const char* inputPath, const char* outputPath);
int rv_pades_clean(const char* inputPath, const char* outputPath);
// The /Contents of the signature field at position index of /Fields into cmsPath and, with a
// byteRangePath, the bytes its /ByteRange covers into that file.
int extract_cms_from_pdf(const char* pdfPath, const char* byteRangePath, const char* cmsPath,
                         int index);
int rv_pades_extract_cms(const char* pdfPath, const char* byteRangePath, const char* cmsPath,
                         int index);
