// Signs the input as the PAdES layer would: prepare (with and without cleaning first) into a
// private folder, then finish with a small stand-in signature; every file made is removed again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rvpades.h"

namespace {

// A private folder for the run's files, removed when the process ends.
char g_folder[] = "/tmp/pades_prepare_fuzzer.XXXXXX";

std::string folder() {
    static bool made = [] {
        if (!mkdtemp(g_folder))
            abort();
        atexit([] { rmdir(g_folder); });
        return true;
    }();
    return made ? g_folder : "";
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20))
        return 0;
    const std::string dir = folder();
    const std::string input = dir + "/in.pdf";
    write_file(input, data, size);
    const uint8_t signature[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    write_file(dir + "/sig.p7s", signature, sizeof signature);

    rv_pades_request* r = rv_pades_request_new();
    rv_pades_request_set_input_path(r, input.c_str());
    rv_pades_request_set_revised_path(r, (dir + "/revised.pdf").c_str());
    rv_pades_request_set_tosign_path(r, (dir + "/tosign").c_str());
    rv_pades_request_set_signature_path(r, (dir + "/sig.p7s").c_str());
    rv_pades_request_set_output_path(r, (dir + "/signed.pdf").c_str());
    rv_pades_request_set_clean(r, size & 1);
    rv_pades_request_set_page(r, size % 3 == 0 ? 1 : 0);
    rv_pades_request_set_signer_name(r, "Fuzz (test) \\");
    if (rv_pades_prepare(r) == 0 && rv_pades_finish(r) != 0)
        abort();
    rv_pades_request_free(r);
    for (const char* name :
         {"in.pdf", "in.pdf.cleaned.pdf", "revised.pdf", "tosign", "sig.p7s", "signed.pdf"})
        unlink((dir + "/" + name).c_str());
    return 0;
}
