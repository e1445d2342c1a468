// Drives the PAdES layer from the command line, as the signing driver does:
//   pades_tool prepare IN REVISED TOSIGN [--noclean] [--invisible] [--page N] [--pos X Y]
//                      [--image JPG] [--name S] [--reason S] [--location S]
//   pades_tool finish REVISED SIGNATURE OUT
// The last line of its output is the layer's result code; it exits 0 only for 0.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rvpades.h"

namespace {

int usage() {
    fputs(
        "usage: pades_tool prepare IN REVISED TOSIGN [--noclean] [--invisible] [--page N]\n"
        "                  [--pos X Y] [--image JPG] [--name S] [--reason S] [--location S]\n"
        "       pades_tool finish REVISED SIGNATURE OUT\n",
        stderr);
    return 2;
}

// A number of the command line, read in the C locale whatever the process runs under.
bool number(const char* text, double* out) {
    char* end;
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    *out = strtod_l(text, &end, c);
    freelocale(c);
    return *text && !*end;
}

// Applies the options from argv[i] on; false on one it does not know.
bool options(rv_pades_request* r, int argc, char** argv, int i) {
    for (; i < argc; i++) {
        std::string o = argv[i];
        bool has1 = i + 1 < argc;
        double x, y;
        if (o == "--noclean")
            rv_pades_request_set_clean(r, 0);
        else if (o == "--invisible")
            rv_pades_request_set_visible(r, 0);
        else if (o == "--page" && has1 && number(argv[i + 1], &x))
            rv_pades_request_set_page(r, int(x)), i++;
        else if (o == "--pos" && i + 2 < argc && number(argv[i + 1], &x) && number(argv[i + 2], &y))
            rv_pades_request_set_position(r, x, y), i += 2;
        else if (o == "--image" && has1)
            rv_pades_request_set_image_path(r, argv[++i]);
        else if (o == "--name" && has1)
            rv_pades_request_set_signer_name(r, argv[++i]);
        else if (o == "--reason" && has1)
            rv_pades_request_set_reason(r, argv[++i]);
        else if (o == "--location" && has1)
            rv_pades_request_set_location(r, argv[++i]);
        else
            return false;
    }
    return true;
}

int report(int code) {
    char text[256];
    fprintf(stderr, "%s\n", rv_pades_get_error_message(code, text, sizeof text));
    printf("%d\n", code);
    return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As the application does: the user's locale, which must change none of the written bytes.
    setlocale(LC_ALL, "");
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    rv_pades_request* r = rv_pades_request_new();
    int code;
    if (command == "prepare" && argc >= 5) {
        rv_pades_request_set_input_path(r, argv[2]);
        if (!options(r, argc, argv, 5)) {
            rv_pades_request_free(r);
            return usage();
        }
        rv_pades_request_set_revised_path(r, argv[3]);
        rv_pades_request_set_tosign_path(r, argv[4]);
        code = rv_pades_prepare(r);
    } else if (command == "finish" && argc == 5) {
        rv_pades_request_set_revised_path(r, argv[2]);
        rv_pades_request_set_signature_path(r, argv[3]);
        rv_pades_request_set_output_path(r, argv[4]);
        code = rv_pades_finish(r);
    } else {
        rv_pades_request_free(r);
        return usage();
    }
    rv_pades_request_free(r);
    return report(code);
}
