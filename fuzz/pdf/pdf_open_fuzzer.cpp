// Opens the input as a PDF document from memory and from a file, walks both as a caller does
// (trailer, /Root, /Pages, every /Kids, every entry looked up through a reference, every stream
// decoded) and stops when the two opens or walks disagree; then opens it with passwords and walks
// what opens.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
    rvpdfs_free_xref(from_mem);
    rvpdfs_free_xref(from_file);
    return 0;
}
