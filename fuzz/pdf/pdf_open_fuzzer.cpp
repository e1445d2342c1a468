// Opens the input as a PDF document from memory and from a file, walks both as a caller does
// (trailer, /Root, /Pages, every /Kids, every entry looked up through a reference, every stream
// decoded) and stops when the two opens or walks disagree. Then every object goes through the
// object helpers (rectangle, matrix, comparison, lookups, copies, sorting, deleting every entry)
// directly and through a reference, and every inline image (BI ... ID ... EI) of a decoded stream
// is parsed and decoded as a content-stream reader does. Last it opens the input with passwords
// and walks what opens.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objects/lex.h"
#include "objects/parse.h"
#include "objects/stream.h"
#include "pdf_walker.h"

namespace {

// The input as a memory file, opened by its /proc name as any path is; -1 when that fails.
int memory_file(const uint8_t* data, size_t size) {
    int fd = memfd_create("pdf_open_fuzzer", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    return fd;
}

void check(bool condition) {
    if (!condition)
        abort();
}

// A dictionary or array (also one reached through references) copied: the copy holds the same
// values under the same keys, still after sorting; then it is emptied key by key.
void copy_and_empty(rvpdf_obj* obj) {
    if (rvpdf_is_array(obj)) {
        rvpdf_obj* copy = rvpdf_copy_array(obj);
        check(rvpdf_array_len(copy) == rvpdf_array_len(obj));
        for (int i = 0; i < rvpdf_array_len(copy); i++)
            check(rvpdf_array_get(copy, i) == rvpdf_array_get(obj, i));
        rvpdf_drop_obj(copy);
        return;
    }
    if (!rvpdf_is_dict(obj))
        return;
    rvpdf_obj* copy = rvpdf_copy_dict(obj);
    check(rvpdf_dict_len(copy) == rvpdf_dict_len(obj));
    rvpdf_sort_dict(copy);
    for (int i = 0; i < rvpdf_dict_len(copy); i++) {
        const char* key = rvpdf_to_name(rvpdf_dict_get_key(copy, i));
        check(rvpdf_dict_gets(copy, key) == rvpdf_dict_gets(obj, key));
    }
    for (int left = rvpdf_dict_len(copy); left > 0; --left) {
        std::string key = rvpdf_to_name(rvpdf_dict_get_key(copy, 0));
        rvpdf_dict_dels(copy, key.c_str());
        check(rvpdf_dict_len(copy) < left);
    }
    rvpdf_drop_obj(copy);
}

// The helpers a caller applies to a value, on the value itself and on a reference to it.
void object_helpers(rvpdfs_xref* xref, int num, int gen) {
    rvpdf_obj* obj;
    if (rvpdfs_load_object(&obj, xref, num, gen))
        return;
    rvpdf_obj* ref = rvpdf_new_indirect(num, gen, xref);
    for (rvpdf_obj* value : {obj, ref}) {
        rvpdf_to_rect(value);
        rvpdf_to_matrix(value);
        check(rvpdf_objcmp(value, value) == 0);
        rvpdf_dict_getsa(value, "Filter", "F");
        rvpdf_dict_find(value, "Type");
        check(!rvpdf_array_get(value, -1) && !rvpdf_array_get(value, rvpdf_array_len(value)));
        check(!rvpdf_dict_get_key(value, rvpdf_dict_len(value)));
    }
    copy_and_empty(obj);
    rvpdf_drop_obj(ref);
    rvpdf_drop_obj(obj);
}

// The position of the first keyword word at or after from that stands alone (white space or a
// delimiter on either side); npos when none.
size_t find_keyword(const std::string& text, const char* word, size_t from) {
    auto apart = [&text](size_t at) {
        return at >= text.size() || strchr(" \t\r\n\f/<>[]()", text[at]);
    };
    for (size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || apart(at - 1)) && apart(at + strlen(word)))
            return at;
    return std::string::npos;
}

// The inline image's parameters between BI and ID, parsed as a dictionary; null when they do not
// parse.
rvpdf_obj* inline_parameters(rvpdfs_xref* xref, const std::string& text) {
    std::string dict = "<<" + text + ">>";
    rvpdf_stream* f =
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(dict.data()), int(dict.size()));
    std::vector<char> buf(4096);
    int tok;
    int len;
    rvpdf_obj* obj = nullptr;
    if (!rvpdfs_lex(&tok, f, buf.data(), int(buf.size()), &len) && tok == TOK_OPEN_DICT &&
        rvpdfs_parse_dict(&obj, xref, f, buf.data(), int(buf.size())))
        obj = nullptr;
    rvpdf_drop_stream(f);
    return obj;
}

// Every inline image of a decoded content stream, at most a few per stream.
void inline_images(rvpdfs_xref* xref, const std::string& content) {
    size_t at = 0;
    for (int image = 0; image < 8; ++image) {
        size_t begin = find_keyword(content, "BI", at);
        size_t data = find_keyword(content, "ID", begin == std::string::npos ? 0 : begin);
        if (begin == std::string::npos || data == std::string::npos)
            return;
        rvpdf_obj* parameters =
            inline_parameters(xref, content.substr(begin + 2, data - begin - 2));
        data = std::min(data + 3, content.size());
        size_t end = find_keyword(content, "EI", data);
        end = end == std::string::npos ? content.size() : end;
        if (parameters) {
            rvpdf_stream* chain = rvpdf_open_memory(
                reinterpret_cast<const unsigned char*>(content.data() + data), int(end - data));
            rvpdf_stream* image_data =
                rvpdfs_open_inline_stream(chain, xref, parameters, int(end - data));
            rvpdf_drop_stream(chain);
            rvpdf_buffer* decoded;
            if (image_data && !rvpdf_read_all(&decoded, image_data, 0))
                rvpdf_drop_buffer(decoded);
            if (image_data)
                rvpdf_drop_stream(image_data);
            rvpdf_drop_obj(parameters);
        }
        at = end;
    }
}

void walk_objects(rvpdfs_xref* xref) {
    for (int num = 0; num < xref->len; num++) {
        int gen = xref->table[num].type == 'n' ? xref->table[num].gen : 0;
        object_helpers(xref, num, gen);
        rvpdf_buffer* content;
        if (!rvpdfs_is_stream(xref, num, gen) || rvpdfs_load_stream(&content, xref, num, gen))
            continue;
        inline_images(xref, std::string(reinterpret_cast<char*>(content->data), content->len));
        rvpdf_drop_buffer(content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20))
        return 0;
    int fd = memory_file(data, size);
    if (fd < 0)
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    rvpdfs_xref* from_file = nullptr;
    rvpdf_error file_code = rvpdfs_open_xref(&from_file, path, nullptr);
    // Encrypted inputs are read with the test suite's user and owner passwords too.
    for (const char* password : {"usr", "own"}) {
        rvpdfs_xref* with_password = nullptr;
        if (rvpdfs_open_xref(&with_password, path, password) == 0)
            pdftest::walk_document(with_password);
        rvpdfs_free_xref(with_password);
    }
    close(fd);
    rvpdfs_xref* from_mem = nullptr;
    rvpdf_error mem_code = rvpdfs_open_xref_from_mem(&from_mem, data, int(size));
    if ((file_code == 0) != (mem_code == 0))
        abort();
    if (mem_code == 0 &&
        pdftest::walk_document(from_mem).trace != pdftest::walk_document(from_file).trace)
        abort();
    if (mem_code == 0)
        walk_objects(from_mem);
    rvpdfs_free_xref(from_mem);
    rvpdfs_free_xref(from_file);
    return 0;
}
