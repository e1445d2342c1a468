// Helpers of the PAdES layer: open documents, owned objects, target files, block copies, dates
// and the writing of numbered objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "objects/xref.h"
#include "primitive_types/stream_io.h"
#include "rvpades.h"

namespace rvpades {

// Drops an object the holder owns one reference on.
struct ObjDrop {
    void operator()(rvpdf_obj* obj) const { rvpdf_drop_obj(obj); }
};
using Obj = std::unique_ptr<rvpdf_obj, ObjDrop>;

struct BufferDrop {
    void operator()(rvpdf_buffer* buf) const { rvpdf_drop_buffer(buf); }
};
using Buffer = std::unique_ptr<rvpdf_buffer, BufferDrop>;

// An open document, freed with its holder.
class Document {
public:
    Document() = default;
    ~Document() { rvpdfs_free_xref(xref_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // For reading: 0, also for a file rebuilt by scanning it and for an encrypted one that opens
    // with the empty password; -10 for an encrypted file that needs a password; -1 for one that
    // cannot be read or whose cross-reference chain leads back into itself.
    int open(const char* path);
    // For writing a new file or an update: as open, and -10 for any encrypted file (it is never
    // written as plain text).
    int open_for_update(const char* path);
    int open_memory(const unsigned char* data, int len);
    rvpdfs_xref* xref() const { return xref_; }
    rvpdf_obj* trailer() const { return xref_->trailer; }
    rvpdf_obj* root() const { return rvpdf_dict_gets(xref_->trailer, "Root"); }

private:
    rvpdfs_xref* xref_ = nullptr;
};

// /Root /AcroForm /Fields of a catalog, whatever /SigFlags says; null when there is none.
rvpdf_obj* form_fields(rvpdf_obj* root);
// A field that is a signature field (/FT beginning with "Sig").
bool is_signature_field(rvpdf_obj* field);
// /Root /AcroForm /Fields when /SigFlags has bit 1, else null.
rvpdf_obj* flagged_fields(const Document& doc);

// A file written under a temporary name beside its path and renamed into place by commit; removed
// again when the holder goes before commit.
class TargetFile {
public:
    TargetFile() = default;
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;
    // 0, or -3 when no file can be made beside path.
    int create(const std::string& path);
    int fd() const { return fd_; }
    // Stdio over the file, positioned at its end; null when it cannot be made.
    FILE* stream();
    // Flushes and closes the file, then renames it to its path: 0 or -3.
    int commit();

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    FILE* file_ = nullptr;
};

// True when both paths name one existing file (same device and inode).
bool same_file(const char* a, const char* b);
// True when the two paths name one file, existing or not (their folders compared as files).
bool same_target(const std::string& a, const std::string& b);

// Copies len bytes at offset of in to the current end of out, in large blocks or inside the
// kernel; false on a read or write error or when in is shorter.
bool copy_range(int in, int64_t offset, int64_t len, int out, int64_t out_offset);
int64_t file_size(int fd);
// Writes all bytes at the offset; false on failure.
bool write_at(int fd, const void* data, size_t len, int64_t offset);
// Reads exactly len bytes at the offset; false when the file is shorter.
bool read_at(int fd, void* data, size_t len, int64_t offset);

// Two upper-case hex digits per byte, high nibble first.
std::string upper_hex(const std::string& bytes);

// "D:%Y%m%d%H%M%S+00'00'" in UTC and "%d/%m/%Y %H:%M:%S" in local time, both of now.
void makeSignatureDates(char utc[128], char local[128]);

// The compact form of an object.
std::string print_compact(rvpdf_obj* obj);

// Writes "N G obj", the compact dictionary or value, the stream data when given, and "endobj";
// a dictionary of /Type /ObjStm or /XRef is not written. False when the file refuses the bytes.
bool writeobject2(FILE* file, int num, int gen, rvpdf_obj* obj, const rvpdf_buffer* stream);

// The request's one text store: a heap copy of text replaces *field; with convert, UTF-8 that
// ISO 8859-1 can hold is stored as ISO 8859-1.
void setRequestString(char** field, const char* text, bool convert);

// A copy of a dictionary entry's dictionary (a reference resolved), or a new dictionary when the
// entry is none: what is changed in the copy never reaches the document's own objects.
Obj copy_entry(rvpdf_obj* dict, const char* key);
void put(rvpdf_obj* dict, const char* key, const Obj& value);

// References to objects of the file being written carry no document: nothing resolves them.
Obj new_ref(int num, int gen);
Obj new_text(const std::string& bytes);

}  // namespace rvpades
