// The incremental update. Everything that can refuse the input (its reading, encryption, the page)
// is settled before the revised file is made; the input's bytes are then copied unchanged and the
// update follows them. New objects come from the template's prototypes; rewritten ones keep their
// number and generation.
#include "revision.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "appearance.h"
#include "objects/stream.h"
#include "page_tree.h"
#include "primitive_types/primt_deflate.h"
#include "primitive_types/primt_print.h"
#include "template_pdf.h"

namespace rvpades {

// These bytes begin the reserved /Contents. write_signature stores them and
// contents_placeholder_hex rebuilds the same text for the later check, so both must use this one
// array.
const unsigned char kContentsMarker[16] = {0xFF, 0xAB, 0x1A, 0x1E, 0x45, 0x12, 0x13, 0x35,
                                           0x51, 0xD0, 0xE0, 0x41, 0x60, 0x41, 0x49, 0x99};
// Printed as a literal string, the letters and their two parentheses take 94 bytes, the size of
// the patch in write_byte_range. A change of length must be made in both places.
const char kByteRangePlaceholder[] =
    "fdnfiudierhgidghiugdnhihreideghiunheingchcinbhircibhrinhtirchgcinirnvihituhtuihtuighirtghtut";
static_assert(sizeof kByteRangePlaceholder == 93, "92 letters");

int UpdateWriter::write(int num, int gen, rvpdf_obj* obj, const rvpdf_buffer* stream) {
    int code = begin(num, gen);
    if (code)
        return code;
    // begin has noted the stream position just before this call, so the recorded offset is that of
    // the object's header.
    return writeobject2(file_, num, gen, obj, stream) ? 0 : -3;
}

// Must be called right before the object's header is printed, because the entry takes the current
// position as its offset. The entry is recorded before the object's bytes exist, so a failed write
// after it must end the whole update.
int UpdateWriter::begin(int num, int gen) {
    // One object twice in the update (a file whose /Info is its catalog, say) would make two
    // entries for one number; generations beyond five digits do not fit an entry.
    bool twice = std::any_of(written_.begin(), written_.end(),
                             [num](const Written& w) { return w.num == num; });
    if (twice || num <= 0 || gen < 0 || gen > 65535)
        return -1;
    int64_t offset = ftello(file_);
    if (offset < 0)
        return -3;
    written_.push_back({num, gen, offset});
    return 0;
}

// The caller owns the copy, and the loaded object is dropped here. Null means the prototype did
// not load, which the callers turn into -4.
Obj template_copy(rvpdfs_xref* templ, int num) {
    rvpdf_obj* obj;
    if (rvpdfs_load_object(&obj, templ, num, 0)) {
        rvpades_log(3, "rvpadeslib", __func__, __LINE__, "Errore rvpdfs_load_object");
        return nullptr;
    }
    Obj copy(rvpdf_copy_dict(obj));
    rvpdf_drop_obj(obj);
    return copy;
}

namespace {

const char kSuffix[] = ", modified using Corvane Sefira";
const int kMaxProducer = 1023;

// Resolves a reference first, so the result is a dictionary that can be edited apart from the
// input's own and then written under the old number.
Obj copy_of(rvpdf_obj* dict) {
    return Obj(rvpdf_copy_dict(rvpdf_resolve_hook(dict)));
}

Obj name(const char* text) {
    return Obj(rvpdf_new_name(text));
}

std::string string_of(rvpdf_obj* obj) {
    // The stored length is used, not a terminating zero, because UTF-16 text contains zero bytes.
    return std::string(rvpdf_to_str_buf(obj), size_t(rvpdf_to_str_len(obj)));
}

// The old /Producer with our note behind it, in its own encoding (UTF-16BE after a byte order
// mark, else single bytes).
std::string producer(rvpdf_obj* old) {
    if (!old)
        return "Modified using Corvane Sefira";
    std::string text = string_of(old);
    size_t limit = kMaxProducer;
    if (text.compare(0, 2, "\xFE\xFF") == 0) {
        // The note is plain ASCII, so a zero byte before each character makes it UTF-16BE: the
        // comma becomes 00 2C.
        for (const char* s = kSuffix; *s; s++)
            text += std::string(1, '\0') + *s;
        // Lowers 1023 to 1022, so that the cut cannot split a two-byte unit.
        limit &= ~size_t(1);
    } else {
        text += kSuffix;
    }
    return text.substr(0, limit);
}

// The signature dictionary as written: its number, where its header begins, its compact form.
struct SignatureDict {
    int num = 0;
    int64_t offset = 0;
    std::string text;
};

// Writes the update's objects in one pass. Numbers are allocated before the objects that carry
// them are written: the form and the page refer to field_, and the widget to v_ and ap_, while
// those objects are still to come. The order in build is therefore part of how the class works.
class Builder {
public:
    Builder(const rv_pades_request& request, rvpdfs_xref* doc, rvpdfs_xref* templ,
            UpdateWriter* writer, const PageLookup& page)
        : request_(request), doc_(doc), templ_(templ), w_(*writer), page_(page) {}
    int build(SignatureDict* sig);

private:
    int write_info();
    int write_form_and_catalog();
    int update_form(rvpdf_obj* form, Obj* fields_array, int* fields_num, int* fields_gen);
    int write_page();
    int write_widget(const Rect& rect);
    int write_signature(SignatureDict* sig);
    void count_fields();
    std::string field_name() const;

    const rv_pades_request& request_;
    rvpdfs_xref* doc_;
    rvpdfs_xref* templ_;
    UpdateWriter& w_;
    const PageLookup& page_;
    char utc_[128] = "";
    char local_[128] = "";
    // Signature fields found before this one; it starts the search for a free name and goes into
    // the placing of the visible signature.
    int n_ = 0;
    std::set<std::string> names_;
    // The four numbers start at -1, meaning not allocated. Only frm_ is tested for it, in
    // write_widget.
    int frm_ = -1;
    int field_ = -1;
    int v_ = -1;
    int ap_ = -1;
};

// Signature fields already in /Fields, whatever /SigFlags says, and the names taken.
void Builder::count_fields() {
    rvpdf_obj* fields = form_fields(rvpdf_dict_gets(doc_->trailer, "Root"));
    for (int i = 0; i < rvpdf_array_len(fields); i++) {
        rvpdf_obj* field = rvpdf_array_get(fields, i);
        n_ += is_signature_field(field);
        rvpdf_obj* t = rvpdf_dict_gets(field, "T");
        if (rvpdf_is_string(t))
            names_.insert(string_of(t));
    }
}

std::string Builder::field_name() const {
    // Starts after the existing count and skips names in use: with two signature fields and
    // "rvpades sig 3" taken, the result is "rvpades sig 4". The loop ends because names_ is
    // finite.
    for (long long k = n_ + 1;; k++) {
        std::string name = "rvpades sig " + std::to_string(k);
        if (!names_.count(name))
            return name;
    }
}

int Builder::write_info() {
    rvpdf_obj* ref = rvpdf_dict_gets(doc_->trailer, "Info");
    // Only an /Info that is an object of its own can be replaced under its number; a missing or
    // direct one is left alone, which is no error.
    if (!rvpdf_is_indirect(ref) || !rvpdf_is_dict(ref))
        return 0;
    Obj info = copy_of(ref);
    put(info.get(), "Producer", new_text(producer(rvpdf_dict_gets(info.get(), "Producer"))));
    for (const char* key : {"Creator", "Title", "Author", "Subject", "CreationDate"}) {
        rvpdf_obj* value = rvpdf_dict_gets(info.get(), key);
        if (!value)
            put(info.get(), key, new_text("---"));
        else if (rvpdf_is_indirect(value) &&
                 !rvpdfs_is_stream(doc_, rvpdf_to_num(value), rvpdf_to_gen(value)))
            rvpdf_dict_puts(info.get(), key, rvpdf_resolve_hook(value));
    }
    put(info.get(), "ModDate", new_text(utc_));
    return w_.write(rvpdf_to_num(ref), rvpdf_to_gen(ref), info.get());
}

// The form's changes, the same whether it is an object of its own or part of the catalog.
int Builder::update_form(rvpdf_obj* form, Obj* fields_array, int* fields_num, int* fields_gen) {
    // This flag asks viewers to build field appearances themselves instead of showing the stored
    // ones, so it is taken out and a notice goes to stdout.
    if (rvpdf_dict_gets(form, "NeedAppearances")) {
        rvpdf_dict_dels(form, "NeedAppearances");
        fputs("\nDM_WRN_NEEDAPPEARANCE_2\n", stdout);
    }
    // Sets bit 1 (signatures exist) and bit 2 (append only) and keeps the others: 0 becomes 3, and
    // 4 becomes 7.
    put(form, "SigFlags", Obj(rvpdf_new_int(rvpdf_to_int(rvpdf_dict_gets(form, "SigFlags")) | 3)));

    rvpdf_obj* dr = rvpdf_dict_gets(form, "DR");
    if (rvpdf_is_dict(dr)) {
        rvpdf_obj* xobjects = rvpdf_dict_gets(dr, "XObject");
        // /FRM is added only to an existing /XObject that lacks it. In the other cases with a /DR,
        // the resources stay as they are and frm_ remains -1.
        if (rvpdf_is_dict(xobjects) && !rvpdf_dict_gets(xobjects, "FRM")) {
            frm_ = w_.allocate();
            // Both levels are copied before the change, and each copy is put into its parent.
            Obj resources = copy_of(dr);
            Obj copy = copy_of(xobjects);
            put(copy.get(), "FRM", new_ref(frm_, 0));
            put(resources.get(), "XObject", copy);
            put(form, "DR", resources);
        }
    } else {
        // Without a /DR the form gets a new one, with the template's fonts and /FRM. The /DA set
        // below names /Helv, so that font has to be among these resources.
        frm_ = w_.allocate();
        Obj catalog = template_copy(templ_, kTemplateCatalog);
        if (!catalog)
            return -4;
        Obj fonts =
            copy_entry(rvpdf_dict_gets(rvpdf_dict_gets(catalog.get(), "AcroForm"), "DR"), "Font");
        for (const char* key : {"Helv", "ZaDb"})
            put(fonts.get(), key, copy_entry(fonts.get(), key));
        Obj xobjects(rvpdf_new_dict(0));
        put(xobjects.get(), "FRM", new_ref(frm_, 0));
        Obj resources(rvpdf_new_dict(0));
        put(resources.get(), "Font", fonts);
        put(resources.get(), "XObject", xobjects);
        put(form, "DA", new_text("/Helv 0 Tf 0 g "));
        put(form, "DR", resources);
    }

    // The number is fixed here because /Fields must refer to the new field now; write_widget
    // writes the object later.
    field_ = w_.allocate();
    rvpdf_obj* fields = rvpdf_dict_gets(form, "Fields");
    // A missing /Fields, or one that is no array, is replaced by a new array with just the new
    // field.
    Obj array(rvpdf_is_array(fields) ? rvpdf_copy_array(rvpdf_resolve_hook(fields))
                                     : rvpdf_new_array(0));
    rvpdf_array_push(array.get(), new_ref(field_, 0).get());
    // An array object of its own keeps its number, and the form keeps its reference to it; a
    // direct array has to be stored in the form.
    if (rvpdf_is_indirect(fields) && rvpdf_is_array(fields)) {
        *fields_array = std::move(array);
        *fields_num = rvpdf_to_num(fields);
        *fields_gen = rvpdf_to_gen(fields);
    } else {
        put(form, "Fields", array);
    }
    return 0;
}

// A form that is an object of its own is written by itself, followed by the catalog; a direct or
// missing form is written as part of the catalog. The catalog is rewritten in both cases.
int Builder::write_form_and_catalog() {
    rvpdf_obj* root_ref = rvpdf_dict_gets(doc_->trailer, "Root");
    rvpdf_obj* form_ref = rvpdf_dict_gets(root_ref, "AcroForm");
    Obj catalog = copy_of(root_ref);
    Obj fields;
    int fields_num = 0, fields_gen = 0;
    Obj metadata;
    int code = 0;
    if (rvpdf_is_indirect(form_ref) && rvpdf_is_dict(form_ref)) {
        Obj form = copy_of(form_ref);
        code = update_form(form.get(), &fields, &fields_num, &fields_gen);
        if (!code)
            code = w_.write(rvpdf_to_num(form_ref), rvpdf_to_gen(form_ref), form.get());
        if (!code && fields)
            code = w_.write(fields_num, fields_gen, fields.get());
        // Emptied so that the write of fields shared by both branches below does not run again:
        // begin would refuse the repeated number with -1.
        fields.reset();
        // The metadata stream is written again, under a new number the catalog points to.
        rvpdf_obj* meta = rvpdf_dict_gets(catalog.get(), "Metadata");
        if (!code && rvpdf_is_indirect(meta) &&
            rvpdfs_is_stream(doc_, rvpdf_to_num(meta), rvpdf_to_gen(meta))) {
            // The number is allocated before the catalog is written, so that the catalog can name
            // it; the stream itself follows at the end.
            metadata = new_ref(w_.allocate(), 0);
            put(catalog.get(), "Metadata", metadata);
        }
    } else {
        Obj form = rvpdf_is_dict(form_ref) ? copy_of(form_ref) : Obj(rvpdf_new_dict(0));
        code = update_form(form.get(), &fields, &fields_num, &fields_gen);
        put(catalog.get(), "AcroForm", form);
        if (rvpdf_dict_gets(catalog.get(), "NeedAppearances")) {
            rvpdf_dict_dels(catalog.get(), "NeedAppearances");
            fputs("\nDM_WRN_NEEDAPPEARANCE_1\n", stdout);
        }
    }
    if (!code)
        code = w_.write(rvpdf_to_num(root_ref), rvpdf_to_gen(root_ref), catalog.get());
    if (!code && fields)
        code = w_.write(fields_num, fields_gen, fields.get());
    if (!code && metadata) {
        // Taken from the old catalog, since the copy already points to the new number, under which
        // nothing can be read yet.
        rvpdf_obj* meta = rvpdf_dict_gets(root_ref, "Metadata");
        rvpdf_buffer* raw;
        // The raw bytes are still encoded as in the input, so the copied dictionary's /Filter
        // still describes them; only /Length is set anew.
        if (rvpdfs_load_raw_stream(&raw, doc_, rvpdf_to_num(meta), rvpdf_to_gen(meta)))
            return -1;
        Buffer data(raw);
        Obj dict = copy_of(meta);
        put(dict.get(), "Length", Obj(rvpdf_new_int(data->len)));
        code = w_.write(rvpdf_to_num(metadata.get()), 0, dict.get(), data.get());
    }
    return code;
}

// Changes as little as possible: if /Annots is an array object of its own, only that array is
// written and the page stays untouched. Otherwise the page is rewritten with the longer array
// inside it.
int Builder::write_page() {
    rvpdf_obj* annots = rvpdf_dict_gets(page_.ref, "Annots");
    Obj field = new_ref(field_, 0);
    if (rvpdf_is_indirect(annots) && rvpdf_is_array(annots)) {
        Obj array(rvpdf_copy_array(rvpdf_resolve_hook(annots)));
        rvpdf_array_push(array.get(), field.get());
        return w_.write(rvpdf_to_num(annots), rvpdf_to_gen(annots), array.get());
    }
    Obj page = copy_of(page_.ref);
    Obj array(rvpdf_is_array(annots) ? rvpdf_copy_array(annots) : rvpdf_new_array(0));
    rvpdf_array_push(array.get(), field.get());
    put(page.get(), "Annots", array);
    return w_.write(rvpdf_to_num(page_.ref), rvpdf_to_gen(page_.ref), page.get());
}

// Writes the object that /Fields and /Annots already refer to, so update_form must have set
// field_. It allocates v_ and, for a visible signature, ap_, which the appearance and the
// signature dictionary are then written under.
int Builder::write_widget(const Rect& rect) {
    Obj widget = template_copy(templ_, kTemplateWidget);
    if (!widget)
        return -4;
    Obj box(rvpdf_new_array(4));
    for (int v : rect)
        rvpdf_array_push(box.get(), Obj(rvpdf_new_int(v)).get());
    put(widget.get(), "Rect", box);
    // Still negative if the form's own resources were left unchanged; the widget's resources need
    // a number in that case too.
    if (frm_ < 0)
        frm_ = w_.allocate();
    Obj resources = copy_entry(widget.get(), "DR");
    Obj xobjects = copy_entry(resources.get(), "XObject");
    put(xobjects.get(), "FRM", new_ref(frm_, 0));
    put(resources.get(), "XObject", xobjects);
    put(widget.get(), "DR", resources);
    v_ = w_.allocate();
    put(widget.get(), "V", new_ref(v_, 0));
    Obj appearance = copy_entry(widget.get(), "AP");
    if (request_.visible) {
        ap_ = w_.allocate();
        put(appearance.get(), "N", new_ref(ap_, 0));
    } else {
        // An invisible signature has no appearance stream, so the prototype's /N must not remain.
        rvpdf_dict_dels(appearance.get(), "N");
    }
    put(widget.get(), "AP", appearance);
    // Ties the widget to the same page whose /Annots lists it.
    rvpdf_dict_puts(widget.get(), "P", page_.ref);
    put(widget.get(), "M", new_text(utc_));
    put(widget.get(), "T", new_text(field_name()));
    return w_.write(field_, 0, widget.get());
}

int Builder::write_signature(SignatureDict* sig) {
    Obj v = template_copy(templ_, kTemplateSignature);
    if (!v)
        return -4;
    // Reserves the full room now, because the signature's length must not move any byte later. The
    // string is the marker followed by zeros, which contents_placeholder_hex reproduces as
    // hexadecimal text.
    std::string contents(RV_PADES_SIGNATURE_ROOM, '\0');
    memcpy(contents.data(), kContentsMarker, sizeof kContentsMarker);
    put(v.get(), "Contents", new_text(contents));
    put(v.get(), "M", new_text(utc_));
    put(v.get(), "Name", new_text(request_.signerName ? request_.signerName : ""));
    put(v.get(), "Reason", new_text(request_.reason ? request_.reason : ""));
    if (request_.location && *request_.location)
        put(v.get(), "Location", new_text(request_.location));
    else
        rvpdf_dict_dels(v.get(), "Location");
    put(v.get(), "SubFilter", name("ETSI.CAdES.detached"));
    // /FT belongs to a field, not to a signature dictionary.
    rvpdf_dict_dels(v.get(), "FT");
    put(v.get(), "Type", name("Sig"));
    // The real ranges depend on the file's final length, so a string of fixed size holds the place
    // until write_byte_range replaces it.
    put(v.get(), "ByteRange", new_text(kByteRangePlaceholder));
    sig->num = v_;
    // write_byte_range finds both placeholders by their positions in this text, so it must match
    // what the next write puts into the file; the bytes are read back there to make sure.
    sig->text = print_compact(v.get());
    int code = w_.write(v_, 0, v.get());
    // The entry just added is this object's, so its offset is where the signature's header begins.
    if (!code)
        sig->offset = w_.written().back().offset;
    return code;
}

int Builder::build(SignatureDict* sig) {
    // The times are taken once, so the information dictionary, the widget and the signature carry
    // the same one.
    makeSignatureDates(utc_, local_);
    // Has to come before write_widget, which needs the count and the taken names for the new
    // field's name.
    count_fields();
    int code = write_info();
    if (!code)
        code = write_form_and_catalog();
    if (!code)
        code = write_page();
    if (code)
        return code;

    Appearance a;
    if (request_.visible) {
        float box[4] = {0, 0, 240, 180};
        page_box(page_, box);
        a.W = box[2];
        a.H = box[3];
        a.rotation = page_rotation(page_);
        a.rect = computeSignatureRect(a.W, a.H, a.rotation, n_, request_.x, request_.y);
        // 0 stands for no image and a negative result for a failure. The image is written first
        // because the appearance is given its result.
        a.image = request_.imagePath && *request_.imagePath
                      ? writeImageObject(&w_, request_.imagePath)
                      : 0;
        if (a.image < 0)
            return -3;
    }
    // Comes before the appearance and the signature: it allocates ap_ and v_, and frm_ if that is
    // still missing.
    code = write_widget(a.rect);
    if (!code && request_.visible) {
        a.n = n_;
        a.signer = request_.signerName ? request_.signerName : "";
        a.reason = request_.reason ? request_.reason : "";
        a.location = request_.location ? request_.location : "";
        a.date = local_;
        code = write_appearance(&w_, templ_, a, frm_, ap_);
    }
    if (!code)
        code = write_signature(sig);
    return code;
}

// Runs of consecutive numbers among the written objects, in ascending order.
std::vector<std::pair<int, int>> runs(const std::vector<Written>& sorted) {
    std::vector<std::pair<int, int>> out;
    for (const Written& w : sorted) {
        if (!out.empty() && out.back().first + out.back().second == w.num)
            out.back().second++;
        else
            out.push_back({w.num, 1});
    }
    return out;
}

// The update's trailer; a rebuilt document's update stands alone, without /Prev: the sections
// before it are what the rebuilding replaced.
Obj new_trailer(rvpdfs_xref* doc, int size) {
    Obj trailer(rvpdf_new_dict(0));
    put(trailer.get(), "Size", Obj(rvpdf_new_int(size)));
    // Keys the old trailer lacks are left out rather than written empty.
    for (const char* key : {"Info", "Root", "ID"})
        if (rvpdf_obj* value = rvpdf_dict_gets(doc->trailer, key))
            rvpdf_dict_puts(trailer.get(), key, value);
    if (!doc->repaired)
        put(trailer.get(), "Prev", Obj(rvpdf_new_int(doc->startxref)));
    return trailer;
}

bool writeXRefSection(FILE* f, std::vector<Written> sorted, int size, rvpdfs_xref* doc) {
    int64_t at = ftello(f);
    bool ok = at >= 0 && fputs("xref\n", f) >= 0;
    std::vector<std::pair<int, int>> all = runs(sorted);
    // A run that starts at object 1 joins entry 0 in one subsection. Objects 1, 2 and 7 give "0
    // 3", holding the free entry and two objects, then "7 1"; without object 1 the first
    // subsection is "0 1" alone.
    size_t first = !all.empty() && all[0].first == 1;
    ok = ok && fprintf(f, "0 %d\n0000000000 65535 f \n", 1 + (first ? all[0].second : 0)) > 0;
    size_t next = 0;
    for (size_t r = 0; r < all.size() && ok; r++) {
        if (r >= first)
            ok = fprintf(f, "%d %d\n", all[r].first, all[r].second) > 0;
        // Each entry is exactly 20 bytes, with the space before the line end included, since
        // readers find entries by multiplying. next runs through sorted in step with the runs.
        for (int i = 0; i < all[r].second && ok; i++, next++)
            ok = fprintf(f, "%010lld %05d n \n", (long long)sorted[next].offset, sorted[next].gen) >
                 0;
    }
    Obj trailer = new_trailer(doc, size);
    return ok && fputs("trailer\n", f) >= 0 && rvpdf_fprint_obj(f, trailer.get(), 1) >= 0 &&
           fprintf(f, "startxref\n%lld\n%%%%EOF\n", (long long)at) > 0;
}

// Appends the lowest width bytes, highest first: 74565 (0x012345) in three bytes gives 01 23 45.
void put_be(std::string* out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; i--)
        *out += char((value >> (8 * i)) & 0xFF);
}

// The stream lists itself too: readers hold /Size to one more than the highest number listed.
bool writeXRefStream(FILE* f, std::vector<Written> sorted, int number, rvpdfs_xref* doc) {
    int64_t at = ftello(f);
    if (at < 0)
        return false;
    // The caller passes a number above all listed ones, so adding it at the end keeps the
    // ascending order that runs needs.
    sorted.push_back({number, 0, at});
    // A rebuilt document's update has no older section to take entry 0 from.
    if (doc->repaired)
        sorted.insert(sorted.begin(), {0, 65535, 0, 0});
    // Three bytes hold an offset below 16 MiB; a later update needs four.
    int width = at >= (int64_t(1) << 24) ? 4 : 3;
    std::string rows;
    // One row is a type byte, the offset and two bytes of generation. An object at offset 74565
    // with generation 0 and width 3 gives 01 01 23 45 00 00. For type 2 the same places hold the
    // containing object stream's number and the index in it.
    for (const Written& w : sorted) {
        rows += char(w.type);
        put_be(&rows, w.offset, width);
        put_be(&rows, w.gen, 2);
    }
    int packed_len;
    unsigned char* packed = rvpdf_deflate_buffer(
        reinterpret_cast<const unsigned char*>(rows.data()), int(rows.size()), &packed_len);
    if (!packed)
        return false;
    Buffer data(rvpdf_new_buffer(packed_len));
    memcpy(data->data, packed, size_t(packed_len));
    data->len = packed_len;
    rvpdf_free(packed);

    Obj dict = new_trailer(doc, number + 1);
    Obj w(rvpdf_new_array(3));
    // /W must give the same column widths as the rows built above, or readers would split the data
    // wrongly.
    for (int v : {1, width, 2})
        rvpdf_array_push(w.get(), Obj(rvpdf_new_int(v)).get());
    put(dict.get(), "W", w);
    put(dict.get(), "Type", name("XRef"));
    Obj index(rvpdf_new_array(0));
    // /Index comes from the same sorted list as the rows, so its runs match their order.
    for (auto [first, count] : runs(sorted)) {
        rvpdf_array_push(index.get(), Obj(rvpdf_new_int(first)).get());
        rvpdf_array_push(index.get(), Obj(rvpdf_new_int(count)).get());
    }
    put(dict.get(), "Index", index);
    put(dict.get(), "Filter", name("FlateDecode"));
    put(dict.get(), "Length", Obj(rvpdf_new_int(packed_len)));

    // Printed here and not through UpdateWriter, because the stream's own offset had to be in its
    // data before it was written. Its dictionary also serves as the trailer, so no trailer keyword
    // follows.
    return fprintf(f, "%d 0 obj\n", number) > 0 && rvpdf_fprint_obj(f, dict.get(), 0) >= 0 &&
           fputs("stream\n", f) >= 0 &&
           fwrite(data->data, 1, size_t(data->len), f) == size_t(data->len) &&
           fputs("\nendstream\nendobj\n\n", f) >= 0 &&
           fprintf(f, "startxref\n%lld\n%%%%EOF\n", (long long)at) > 0;
}

bool uses_xref_stream(rvpdfs_xref* doc) {
    // The dictionary of a cross-reference stream doubles as the trailer, and its /Type shows that
    // the input uses this form.
    return strcmp(rvpdf_to_name(rvpdf_dict_gets(doc->trailer, "Type")), "XRef") == 0;
}

// A stream whose /Length the rebuilding measured, written again with that length.
int rewrite_measured(UpdateWriter* writer, rvpdfs_xref* doc, int num) {
    int gen = doc->table[num].gen;
    Buffer data;
    rvpdf_buffer* raw;
    if (rvpdfs_load_raw_stream(&raw, doc, num, gen))
        return -1;
    data.reset(raw);
    rvpdf_obj* dict = doc->table[num].obj;
    // Keeps the number and generation but records the new offset, so the update's entry points to
    // this copy and not to the old one.
    int code = writer->begin(num, gen);
    if (code)
        return code;
    FILE* f = writer->file();
    bool ok = fprintf(f, "%d %d obj\n", num, gen) > 0 && rvpdf_fprint_obj(f, dict, 1) >= 0 &&
              fputs("stream\n", f) >= 0 &&
              fwrite(data->data, 1, size_t(data->len), f) == size_t(data->len) &&
              fputs("\nendstream\nendobj\n\n", f) >= 0;
    return ok ? 0 : -3;
}

// After a rebuilding the update lists every object in use, as the rebuilt table has it: readers
// reach no older section. Streams with a measured length are written again first.
int list_rebuilt_table(UpdateWriter* writer, rvpdfs_xref* doc, std::vector<Written>* rows) {
    // Looks at the writer's current list on each call, so streams rewritten by the first loop are
    // passed over in the second.
    auto written = [&](int num) {
        return std::any_of(writer->written().begin(), writer->written().end(),
                           [num](const Written& w) { return w.num == num; });
    };
    for (int num = 1; num < doc->len; num++) {
        if (doc->table[num].measured && doc->table[num].type == 'n' && !written(num)) {
            int code = rewrite_measured(writer, doc, num);
            if (code)
                return code;
        }
    }
    *rows = writer->written();
    // Objects not rewritten keep their old offsets, which still hold because the input is copied
    // to the start of the revised file.
    for (int num = 1; num < doc->len; num++) {
        const rvpdfs_xref_entry& x = doc->table[num];
        if (written(num))
            continue;
        if (x.type == 'n')
            rows->push_back({num, x.gen, x.ofs});
        else if (x.type == 'o' && x.gen <= 65535)
            rows->push_back({num, x.gen, x.ofs, 2});
    }
    return 0;
}

bool has_members(const std::vector<Written>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Written& w) { return w.type == 2; });
}

// Offsets a rebuilt table holds count from the file's first byte; readers count from "%PDF", and
// a file without a readable version marker is rebuilt by every reader, whatever its update says.
bool header_at_start(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[5];
    bool ok = read_at(fd, head, sizeof head, 0) && memcmp(head, "%PDF-", 5) == 0;
    close(fd);
    return ok;
}

// The update of a rebuilt document must make the file whole: it reads without a rebuilding.
bool reads_without_rebuilding(int fd) {
    // The library opens files by path, so the descriptor is given one through Linux's /proc.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    rvpdfs_xref* xref = nullptr;
    bool ok = rvpdfs_open_xref(&xref, path.c_str(), nullptr) == 0 && !xref->repaired;
    rvpdfs_free_xref(xref);
    return ok;
}

}  // namespace

std::string contents_placeholder_hex() {
    std::string marker(reinterpret_cast<const char*>(kContentsMarker), sizeof kContentsMarker);
    std::string hex = "<" + upper_hex(marker);
    // One digit pair per reserved byte: the 16 marker bytes give 32 digits, zeros fill the rest,
    // and the two angle brackets come on top.
    hex.resize(1 + 2 * RV_PADES_SIGNATURE_ROOM, '0');
    return hex + ">";
}

namespace {

// The /ByteRange from the offsets of the printed signature dictionary, written over its
// placeholder; both placeholders are checked where the printing put them, in the update.
int write_byte_range(int fd, int64_t input_len, const SignatureDict& sig, int64_t end,
                     int64_t byte_range[4]) {
    const std::string& v_text = sig.text;
    // snprintf with no buffer only measures the header. "12 0 obj" and its line end take 9 bytes,
    // so a header at 1000 puts the dictionary at 1009.
    int64_t body = sig.offset + snprintf(nullptr, 0, "%d 0 obj\n", sig.num);
    static const char kOpen[] = "<</Contents";
    std::string contents = contents_placeholder_hex();
    // /Contents has to be the first key printed, directly followed by the placeholder; any other
    // layout ends with -6.
    if (v_text.compare(0, strlen(kOpen), kOpen) != 0 ||
        v_text.compare(strlen(kOpen), contents.size(), contents) != 0)
        return -6;
    std::string range = std::string("/ByteRange(") + kByteRangePlaceholder + ")";
    size_t at = v_text.find(range);
    if (at == std::string::npos)
        return -5;
    // The opening text is 11 characters long, so a dictionary at 1009 has the "<" of its /Contents
    // at 1020.
    int64_t open = body + int64_t(strlen(kOpen));
    int64_t patch_at = body + int64_t(at) + int64_t(strlen("/ByteRange"));
    // The placeholder must lie behind the copied input, so that the patch cannot touch the old
    // bytes.
    if (open <= input_len)
        return -6;

    std::string found(contents.size(), '\0');
    // Reads through the descriptor, not the stream, so the caller must have flushed the stream
    // first.
    if (!read_at(fd, found.data(), found.size(), open) || found != contents)
        return -6;
    std::string old(range.size() - strlen("/ByteRange"), '\0');
    if (!read_at(fd, old.data(), old.size(), patch_at) ||
        old.compare(1, strlen(kByteRangePlaceholder), kByteRangePlaceholder) != 0)
        return -5;

    // The two ranges cover the file except for kContentsSpan bytes from the opening bracket. With
    // open at 1020, a span of 100 and an end of 2000, they would be 0 1020 1120 880.
    byte_range[0] = 0;
    byte_range[1] = open;
    byte_range[2] = open + kContentsSpan;
    byte_range[3] = end - byte_range[2];
    // " [a b c d ]", a NUL and spaces: the same 94 bytes as the literal string it replaces.
    char patch[94];
    memset(patch, ' ', sizeof patch);
    // Four numbers of up to 19 digits with brackets and spaces take at most 83 characters, so n
    // stays inside the 94 bytes.
    int n = snprintf(patch, sizeof patch, " [%lld %lld %lld %lld ]", (long long)byte_range[0],
                     (long long)byte_range[1], (long long)byte_range[2], (long long)byte_range[3]);
    patch[n] = '\0';
    return write_at(fd, patch, sizeof patch, patch_at) ? 0 : -3;
}

}  // namespace

// Fills revised and, on success, byte_range, but does not commit the file; that is left to the
// caller. After an error the contents of revised are unfinished.
int create_revision(const rv_pades_request& request, TargetFile* revised, int64_t byte_range[4]) {
    Document input;
    int code = input.open_for_update(request.inputPath);
    if (code)
        return code;
    rvpdfs_xref* doc = input.xref();
    if (doc->repaired && !header_at_start(request.inputPath))
        return -1;
    rvpdf_obj* root = input.root();
    // The catalog is rewritten under its own number, so it must be an indirect object.
    if (!rvpdf_is_indirect(root) || !rvpdf_is_dict(root))
        return -1;
    // A cleaned copy may stand for the input now: it is no target either.
    if (same_file(request.inputPath, request.revisedPath))
        return -7;
    PageLookup page;
    if (rvpdf_find_page_obj(doc, request.page, &page)) {
        puts("Pagina non trovata!");
        return -9;
    }
    Document templ;
    if (templ.open_memory(rvpades_template_pdf, rvpades_template_pdf_len)) {
        puts("PADES - crea - Errore rvpdfs_open_xref (pades_advanced)");
        return -4;
    }

    int in = open(request.inputPath, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -3;
    int64_t input_len = file_size(in);
    // The copy starts at offset 0, so every offset the input's own tables hold stays valid in the
    // revised file.
    bool copied =
        revised->create(request.revisedPath) == 0 && copy_range(in, 0, input_len, revised->fd(), 0);
    close(in);
    FILE* f = copied ? revised->stream() : nullptr;
    // The newline parts the first new object from the input's last byte, even if the input does
    // not end with one.
    if (!f || fputc('\n', f) == EOF)
        return -3;

    // Numbers the table already has stay taken, whatever /Size says.
    UpdateWriter writer(f, std::max(rvpdf_to_int(rvpdf_dict_gets(doc->trailer, "Size")), doc->len));
    Builder builder(request, doc, templ.xref(), &writer, page);
    SignatureDict sig;
    code = builder.build(&sig);
    if (code)
        return code;

    std::vector<Written> sorted = writer.written();
    if (doc->repaired) {
        code = list_rebuilt_table(&writer, doc, &sorted);
        if (code)
            return code;
    }
    // Both section writers build their runs from neighbouring numbers and so need this order.
    std::sort(sorted.begin(), sorted.end(),
              [](const Written& a, const Written& b) { return a.num < b.num; });
    // Numbers can be allocated without an object being written for them; the counter is included
    // so that the cross-reference stream does not take one of these.
    int last = std::max(sorted.back().num, writer.counter());
    // A classic table has no entry for objects inside object streams, so their presence calls for
    // the stream form even if the input used a table.
    bool ok = uses_xref_stream(doc) || has_members(sorted)
                  ? writeXRefStream(f, sorted, last + 1, doc)
                  : writeXRefSection(f, sorted, std::max(last, writer.counter()) + 1, doc);
    // The flush must come before write_byte_range, which reads and patches the file through its
    // descriptor. The position is then the final length, which the patch does not change.
    int64_t end = ok && fflush(f) == 0 ? ftello(f) : -1;
    if (end < 0)
        return -3;
    code = write_byte_range(revised->fd(), input_len, sig, end, byte_range);
    // Tested after the patch, on the file as it will stand; if the update does not make it
    // readable by itself, the revision is refused.
    if (!code && doc->repaired && !reads_without_rebuilding(revised->fd()))
        return -1;
    return code;
}

}  // namespace rvpades
