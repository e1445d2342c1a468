// Helpers of the PAdES layer.
#include "pdfutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "objects/crypt.h"
#include "primitive_types/primt_print.h"

namespace rvpades {

int Document::open(const char* path) {
    rvpdf_error code = rvpdfs_open_xref(&xref_, path, nullptr);
    if (code == RVPDFS_ERROR_ENCRYPTED)
        return -10;
    if (code)
        return -1;
    // An /Encrypt the reader cannot even resolve still marks the file encrypted.
    if (rvpdf_dict_gets(xref_->trailer, "Encrypt") && !rvpdfs_get_crypt_key(xref_))
        return -10;
    // Other readers rebuild such a file by scanning it: they may see another document.
    return xref_->prev_loop ? -1 : 0;
}

int Document::open_for_update(const char* path) {
    int code = open(path);
    if (code)
        return code;
    return rvpdf_dict_gets(xref_->trailer, "Encrypt") ? -10 : 0;
}

int Document::open_memory(const unsigned char* data, int len) {
    return rvpdfs_open_xref_from_mem(&xref_, data, len) ? -1 : 0;
}

rvpdf_obj* form_fields(rvpdf_obj* root) {
    return rvpdf_dict_gets(rvpdf_dict_gets(root, "AcroForm"), "Fields");
}

bool is_signature_field(rvpdf_obj* field) {
    return strncmp(rvpdf_to_name(rvpdf_dict_gets(field, "FT")), "Sig", 3) == 0;
}

rvpdf_obj* flagged_fields(const Document& doc) {
    rvpdf_obj* flags = rvpdf_dict_gets(rvpdf_dict_gets(doc.root(), "AcroForm"), "SigFlags");
    if (!rvpdf_is_int(flags) || !(rvpdf_to_int(flags) & 1))
        return nullptr;
    rvpdf_obj* fields = form_fields(doc.root());
    return rvpdf_is_array(fields) ? fields : nullptr;
}

TargetFile::~TargetFile() {
    if (file_)
        fclose(file_);
    else if (fd_ >= 0)
        close(fd_);
    if (!temp_.empty())
        unlink(temp_.c_str());
}

int TargetFile::create(const std::string& path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string temp = path + ".";
        for (int i = 0; i < 6; i++)
            temp += letters[random() % (sizeof letters - 1)];
        int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path_ = path;
            temp_ = temp;
            fd_ = fd;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return -3;
}

FILE* TargetFile::stream() {
    if (!file_ && fd_ >= 0) {
        file_ = fdopen(fd_, "r+b");
        if (file_ && fseeko(file_, 0, SEEK_END) != 0) {
            fclose(file_);
            file_ = nullptr;
            fd_ = -1;
        }
    }
    return file_;
}

int TargetFile::commit() {
    bool ok = fd_ >= 0;
    if (file_)
        ok = fclose(file_) == 0 && ok;
    else if (fd_ >= 0)
        ok = close(fd_) == 0 && ok;
    file_ = nullptr;
    fd_ = -1;
    if (!ok || rename(temp_.c_str(), path_.c_str()) != 0)
        return -3;
    temp_.clear();
    return 0;
}

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool same_target(const std::string& a, const std::string& b) {
    if (same_file(a.c_str(), b.c_str()))
        return true;
    std::error_code ea, eb;
    auto ca = std::filesystem::weakly_canonical(a, ea);
    auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

bool copy_range(int in, int64_t offset, int64_t len, int out, int64_t out_offset) {
    off64_t from = offset;
    off64_t to = out_offset;
    while (len > 0) {
        ssize_t n =
            copy_file_range(in, &from, out, &to, size_t(std::min<int64_t>(len, 1 << 30)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            break;
        if (n <= 0)
            return false;
        len -= n;
    }
    // Where the kernel cannot copy between the two files: large blocks through user space.
    std::vector<unsigned char> block;
    while (len > 0) {
        if (block.empty())
            block.resize(1 << 20);
        size_t want = size_t(std::min<int64_t>(len, int64_t(block.size())));
        if (!read_at(in, block.data(), want, from) || !write_at(out, block.data(), want, to))
            return false;
        from += off64_t(want);
        to += off64_t(want);
        len -= int64_t(want);
    }
    return true;
}

int64_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

namespace {

// pread or pwrite until all len bytes have moved; false on an error or at the end of the file.
template <typename Bytes, typename Io>
bool move_all(int fd, Bytes* p, size_t len, int64_t offset, Io io) {
    while (len > 0) {
        ssize_t n = io(fd, p, len, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
        offset += n;
    }
    return true;
}

}  // namespace

bool write_at(int fd, const void* data, size_t len, int64_t offset) {
    return move_all(fd, static_cast<const char*>(data), len, offset, pwrite);
}

bool read_at(int fd, void* data, size_t len, int64_t offset) {
    return move_all(fd, static_cast<char*>(data), len, offset, pread);
}

std::string upper_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

Obj copy_entry(rvpdf_obj* dict, const char* key) {
    rvpdf_obj* value = rvpdf_dict_gets(dict, key);
    if (!rvpdf_is_dict(value))
        return Obj(rvpdf_new_dict(0));
    return Obj(rvpdf_copy_dict(rvpdf_resolve_hook(value)));
}

void put(rvpdf_obj* dict, const char* key, const Obj& value) {
    rvpdf_dict_puts(dict, key, value.get());
}

void makeSignatureDates(char utc[128], char local[128]) {
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    strftime(utc, 128, "D:%Y%m%d%H%M%S+00'00'", &t);
    localtime_r(&now, &t);
    strftime(local, 128, "%d/%m/%Y %H:%M:%S", &t);
}

std::string print_compact(rvpdf_obj* obj) {
    std::string text(size_t(rvpdf_sprint_obj(nullptr, 0, obj, 1)), '\0');
    rvpdf_sprint_obj(text.data(), int64_t(text.size()) + 1, obj, 1);
    return text;
}

bool writeobject2(FILE* file, int num, int gen, rvpdf_obj* obj, const rvpdf_buffer* stream) {
    const char* type = rvpdf_to_name(rvpdf_dict_gets(obj, "Type"));
    if (strcmp(type, "ObjStm") == 0 || strcmp(type, "XRef") == 0) {
        rvpades_log(3, "rvpadeslib", __func__, __LINE__, "Non lo scrivo...");
        return true;
    }
    bool ok = fprintf(file, "%d %d obj\n", num, gen) > 0 && rvpdf_fprint_obj(file, obj, 1) >= 0;
    if (ok && stream)
        ok = fputs("stream\n", file) >= 0 &&
             fwrite(stream->data, 1, size_t(stream->len), file) == size_t(stream->len) &&
             fputs("\nendstream\n", file) >= 0;
    return ok && fputs("endobj\n\n", file) >= 0;
}

Obj new_ref(int num, int gen) {
    return Obj(rvpdf_new_indirect(num, gen, nullptr));
}

Obj new_text(const std::string& bytes) {
    return Obj(rvpdf_new_string(bytes.data(), int(bytes.size())));
}

}  // namespace rvpades
