// Opens the input as a PDF document from memory and loads every object and stream.
#include <cstddef>
#include <cstdint>

#include "objects/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20))
        return 0;
    rvpdfs_xref* xref = nullptr;
    if (rvpdfs_open_xref_from_mem(&xref, data, int(size)))
        return 0;
    for (int num = 0; num < xref->len; num++) {
        rvpdf_obj* obj;
        if (rvpdfs_load_object(&obj, xref, num, 0))
            continue;
        // Walk one level through the hook, as callers of the library do.
        for (int i = 0; i < rvpdf_dict_len(obj); i++)
            rvpdf_is_dict(rvpdf_dict_get_val(obj, i));
        for (int i = 0; i < rvpdf_array_len(obj); i++)
            rvpdf_is_dict(rvpdf_array_get(obj, i));
        rvpdf_drop_obj(obj);
        if (rvpdfs_is_stream(xref, num, 0)) {
            rvpdf_buffer* buf;
            if (!rvpdfs_load_stream(&buf, xref, num, 0))
                rvpdf_drop_buffer(buf);
            if (!rvpdfs_load_raw_stream(&buf, xref, num, 0))
                rvpdf_drop_buffer(buf);
        }
    }
    rvpdfs_free_xref(xref);
    return 0;
}
