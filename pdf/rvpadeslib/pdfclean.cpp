// Cleaning keeps its working state on the stack: any number of cleanings may run one after another
// or side by side.
#include "pdfclean.h"

#include <cstring>
#include <vector>

#include "objects/stream.h"
#include "pdfutils.h"
#include "primitive_types/primt_print.h"

using namespace rvpades;

namespace {

struct Entry {
    bool used = false;
    int64_t offset = 0;
    int gen = 0;
};

bool is_container(rvpdf_obj* obj) {
    const char* type = rvpdf_to_name(rvpdf_dict_gets(obj, "Type"));
    return strcmp(type, "ObjStm") == 0 || strcmp(type, "XRef") == 0;
}

// One object of the body, a stream with its bytes exactly as stored.
rvpdf_error write_object(FILE* out, rvpdfs_xref* doc, int num, Entry* entry) {
    rvpdf_obj* loaded;
    rvpdf_error code = rvpdfs_load_object(&loaded, doc, num, doc->table[num].gen);
    if (code)
        return rvpdf_rethrow(RVPDF_HERE, code, "cannot load object %d", num);
    Obj obj(loaded);
    if (is_container(obj.get())) {
        entry->used = false;
        return 0;
    }
    Buffer data;
    if (doc->table[num].stm_ofs > 0) {
        rvpdf_buffer* raw;
        code = rvpdfs_load_raw_stream(&raw, doc, num, entry->gen);
        if (code)
            return rvpdf_rethrow(RVPDF_HERE, code, "cannot read stream %d", num);
        data.reset(raw);
        obj.reset(rvpdf_copy_dict(obj.get()));
        rvpdf_dict_puts(obj.get(), "Length", Obj(rvpdf_new_int(data->len)).get());
    }
    if (!writeobject2(out, num, entry->gen, obj.get(), data.get()))
        return rvpdf_throw(RVPDF_HERE, "cannot write object %d", num);
    return 0;
}

rvpdf_error write_body(FILE* out, rvpdfs_xref* doc, std::vector<Entry>* entries) {
    for (int i = 0; i < doc->len; i++) {
        rvpdf_obj* obj;
        if (doc->table[i].type == 'o') {
            rvpdf_error code = rvpdfs_load_object(&obj, doc, i, 0);
            if (code)
                return rvpdf_rethrow(RVPDF_HERE, code, "cannot load object %d", i);
            rvpdf_drop_obj(obj);
        }
    }
    for (int i = 0; i < doc->len; i++) {
        Entry& e = (*entries)[size_t(i)];
        int type = doc->table[i].type;
        e.gen = type == 'f' || type == 'n' ? doc->table[i].gen : 0;
        if (type != 'n' && type != 'o')
            continue;
        e.used = true;
        e.offset = ftello(out);
        rvpdf_error code = write_object(out, doc, i, &e);
        if (code)
            return code;
    }
    return 0;
}

// Unused entries form the free list from entry 0, each one generation newer (65535 stays); entry
// 0 heads it with 65535 whatever a cross-reference stream gave it.
void link_free_entries(std::vector<Entry>* entries) {
    Entry* previous = nullptr;
    for (size_t i = 0; i < entries->size(); i++) {
        Entry& e = (*entries)[i];
        if (e.used)
            continue;
        if (e.gen < 65535)
            e.gen = i == 0 ? 65535 : e.gen + 1;
        e.offset = 0;
        if (previous)
            previous->offset = int64_t(i);
        previous = &e;
    }
}

bool write_table(FILE* out, rvpdfs_xref* doc, const std::vector<Entry>& entries) {
    int64_t at = ftello(out);
    bool ok = at >= 0 && fprintf(out, "xref\n0 %d\n", int(entries.size())) > 0;
    for (const Entry& e : entries)
        ok = ok &&
             fprintf(out, "%010lld %05d %c \n", (long long)e.offset, e.gen, e.used ? 'n' : 'f') > 0;
    Obj trailer(rvpdf_new_dict(0));
    rvpdf_dict_puts(trailer.get(), "Size", Obj(rvpdf_new_int(int(entries.size()))).get());
    for (const char* key : {"Info", "Root", "ID"})
        if (rvpdf_obj* value = rvpdf_dict_gets(doc->trailer, key))
            rvpdf_dict_puts(trailer.get(), key, value);
    return ok && fputs("\ntrailer\n", out) >= 0 && rvpdf_fprint_obj(out, trailer.get(), 1) >= 0 &&
           fprintf(out, "startxref\n%lld\n%%%%EOF\n", (long long)at) > 0;
}

rvpdf_error clean(const char* input, const char* output) {
    Document doc;
    int opened = doc.open_for_update(input);
    if (opened == -10)
        return rvpdf_throw(RVPDF_HERE, "file is password protected!");
    if (opened)
        return rvpdf_throw(RVPDF_HERE, "cannot open input file '%s'", input);
    TargetFile target;
    FILE* out = nullptr;
    if (!same_target(input, output) && target.create(output) == 0)
        out = target.stream();
    if (!out)
        return rvpdf_throw(RVPDF_HERE, "cannot open output file '%s'", output);
    rvpdfs_xref* xref = doc.xref();
    if (fprintf(out, "%%PDF-%d.%d\n%%\xCE\xBC\xE1\xBF\xA6\n\n", xref->version / 10,
                xref->version % 10) < 0)
        return rvpdf_throw(RVPDF_HERE, "cannot write output file '%s'", output);
    std::vector<Entry> entries(size_t(xref->len));
    rvpdf_error code = write_body(out, xref, &entries);
    if (code)
        return code;
    link_free_entries(&entries);
    if (!write_table(out, xref, entries) || target.commit())
        return rvpdf_throw(RVPDF_HERE, "cannot close output file '%s'", output);
    return 0;
}

}  // namespace

int pdfclean(const char* inputPath, const char* outputPath) {
    rvpdf_error code = clean(inputPath, outputPath);
    if (code) {
        rvpdf_catch("rvpadeslib/pdfclean", __LINE__, "fatal", code, "aborting");
        return -1;
    }
    return 0;
}
