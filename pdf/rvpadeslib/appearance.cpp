// The visible signature. The text layer n2 is laid out upright in a box of its own; FRM turns it
// onto the page so that it reads upright however the page is rotated for display.
#include "appearance.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "objects/stream.h"
#include "primitive_types/primt_deflate.h"

namespace rvpades {

namespace {

// The image is a square of 73 units. Lines of text lie 9 units apart, which equals the font size,
// and a part of a text is cut at 27 bytes.
const int kImageSize = 73;
const int kLineStep = 9;
const size_t kLineBytes = 27;

// Converting a double that does not fit an int is undefined, so such values are held at the
// limits. The rest is cut towards zero: -3.7 becomes -3.
int truncate_to_int(double v) {
    // NaN has to go first: both comparisons below are false for it, and it would reach the
    // conversion.
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return int(v);
}

bool turned(int rotation) {
    return rotation == 90 || rotation == 270;
}

std::string number(double v, int decimals = 6) {
    char text[RVPDF_NUMBER_SIZE];
    rvpdf_ftoa(text, sizeof text, v, decimals);
    return text;
}

// A text as a literal string of a content stream.
std::string literal(const std::string& text) {
    std::string out = "(";
    for (char c : text) {
        // These three characters would end, nest or escape the string. "a(b" becomes "(a\(b)".
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

Obj number_obj(double v) {
    // Whole values are written as integers, 200 and not 200.0. The size test keeps the conversion
    // in range, and NaN or an infinity falls through to the real number.
    if (v == std::trunc(v) && std::fabs(v) < INT_MAX)
        return Obj(rvpdf_new_int(int(v)));
    return Obj(rvpdf_new_real(v));
}

Obj array_of(const double (&values)[4]) {
    Obj array(rvpdf_new_array(4));
    for (double v : values)
        rvpdf_array_push(array.get(), number_obj(v).get());
    return array;
}

Buffer buffer_of(const unsigned char* data, int len) {
    // The bytes are copied, so the caller keeps its own block and may free it straight away, as
    // write_n2 does.
    Buffer buf(rvpdf_new_buffer(len));
    memcpy(buf->data, data, size_t(len));
    buf->len = len;
    return buf;
}

// write_n0 and write_ap pair these bytes with the dictionary of the same template object and leave
// its Filter entry alone. A failure is logged and returned as null, which they turn into -4.
Buffer raw_stream(rvpdfs_xref* templ, int num) {
    rvpdf_buffer* raw = nullptr;
    if (rvpdfs_load_raw_stream(&raw, templ, num, 0)) {
        rvpades_log(3, "rvpadeslib", __func__, __LINE__, "rvpdfs_load_raw_stream");
        return nullptr;
    }
    return Buffer(raw);
}

// JPEG header ------------------------------------------------------------------------------

struct JpegHeader {
    int width;
    int height;
    int components;
    bool inverted;  // Adobe CMYK: the values stand inverted
};

struct JpegErrors {
    // mgr must stay the first member: libjpeg hands back a pointer to it, and jpeg_failed casts
    // that pointer to the whole struct to reach jump.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's own error handler ends the process; this one returns to the reader below.
void jpeg_failed(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Only the header is read. Nothing here needs cleaning up when libjpeg jumps back.
bool read_jpeg_header(FILE* in, JpegHeader* out) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_failed;
    errors.mgr.output_message = jpeg_quiet;
    // The return point must be set before the first libjpeg call that can fail, because
    // jpeg_failed jumps here. The second return, with a value other than 0, releases what libjpeg
    // holds and reports an unusable file.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, in);
    // TRUE makes a file that has tables but no image an error instead of a success.
    jpeg_read_header(&info, TRUE);
    out->width = int(info.image_width);
    out->height = int(info.image_height);
    out->components = info.num_components;
    out->inverted = info.saw_Adobe_marker;
    // writeImageObject states 8 bits per component in the PDF, so an image of another precision is
    // refused here.
    bool usable = info.data_precision == 8 && out->width > 0 && out->height > 0;
    jpeg_destroy_decompress(&info);
    return usable;
}

// The result is put right behind /ColorSpace, which is why the inverted case can bring a Decode
// entry along. Its pairs "1 0" turn each of the four values round again. For other component
// counts the result is null and the image is not used.
const char* colour_space(const JpegHeader& header) {
    switch (header.components) {
    case 1:
        return "/DeviceGray";
    case 3:
        return "/DeviceRGB";
    case 4:
        return header.inverted ? "/DeviceCMYK /Decode [1 0 1 0 1 0 1 0]" : "/DeviceCMYK";
    }
    return nullptr;
}

// The n2 content: image, then eight lines of text from the top of the box down.
std::string n2_content(const Appearance& a, const double bbox[4], const std::string& font) {
    std::string out;
    // An image is drawn in a unit square, so the matrix scales it to 73 by 73. In a box from 0 to
    // 200 its left edge lies at 124, which leaves 3 units on the right, and 3 below. q and Q keep
    // this matrix away from the text.
    if (a.image)
        out += "q\n" + number(kImageSize) + " 0 0 " + number(kImageSize) + " " +
               number(bbox[2] - 76) + " " + number(bbox[1] + 3) + " cm\n/Im1 Do\nQ\n";
    out += "BT\n/" + font + " 9.00 Tf\n";
    // The test is needed because substr throws when the start lies past the end. A reason of 60
    // bytes gives bytes 0 to 26 and 27 to 53; the rest is left out.
    auto part = [](const std::string& s, size_t from) {
        return from < s.size() ? s.substr(from, kLineBytes) : std::string();
    };
    // Every line has a fixed place. Without a location, or with a short reason, its lines stay
    // empty, so the date is on the last line in any case.
    std::string lines[8] = {"Firmato da:", part(a.signer, 0), "Motivo:", part(a.reason, 0),
                            part(a.reason, kLineBytes)};
    if (!a.location.empty()) {
        lines[5] = "Luogo:";
        lines[6] = a.location;
    }
    lines[7] = "Data: " + a.date;
    double x = bbox[0] + 2;
    double y = bbox[1] + 70;
    // Tm sets an absolute position for each line, so no line depends on the one before. The
    // baselines run from 70 down to 7 units above the bottom of the box.
    for (int k = 0; k < 8; k++)
        out += "1 0 0 1 " + number(x) + " " + number(y - kLineStep * k) + " Tm\n" +
               literal(lines[k]) + "Tj\n";
    return out + "ET\n";
}

// The n2 box and the FRM matrix that puts it onto the page for each rotation.
void n2_box(const Appearance& a, double bbox[4]) {
    double p = a.rect[0], q = a.rect[1], r = a.rect[2], s = a.rect[3];
    double W = a.W, H = a.H;
    // The rows stand for 0, 90, 180 and 270 degrees, so the rotation must be one of these. For a
    // page 600 wide turned by 90, the rectangle 420 560 500 760 gives the box 560 100 760 180: 200
    // wide and 80 high again, as the text needs it.
    double box[4][4] = {{p, q, r, s}, {q, W - r, s, W - p}, {p, q, r, s}, {H - s, p, H - q, r}};
    memcpy(bbox, box[a.rotation / 90], sizeof box[0]);
}

std::string frm_content(const Appearance& a) {
    std::string matrix;
    switch (a.rotation) {
    // This maps (x, y) to (W - y, x). With W = 600 the box corner (560, 100) lands on (500, 560),
    // a corner of the rectangle on the page.
    case 90:
        matrix = "0.00 1.00 -1.00 0.00 " + number(a.W, 2) + " 0.00";
        break;
    case 180:
        // A half turn about the centre of the rectangle, which therefore maps onto itself.
        matrix = "-1.00 0.00 0.00 -1.00 " + number(a.rect[0] + a.rect[2], 2) + " " +
                 number(a.rect[1] + a.rect[3], 2);
        break;
    case 270:
        matrix = "0.00 -1.00 1.00 0.00 0.00 " + number(a.H, 2);
        break;
    default:
        matrix = "1 0 0 1 0 0";
    }
    // n0 is drawn first and n2 over it, both under the same matrix. Each has its own q and Q, so
    // the matrix is not applied twice.
    return "q " + matrix + " cm /n0 Do Q\nq " + matrix + " cm /n2 Do Q";
}

int write_font(UpdateWriter* w, rvpdfs_xref* templ, int num, const std::string& font) {
    Obj dict = template_copy(templ, kTemplateFont);
    if (!dict)
        return -4;
    put(dict.get(), "Name", Obj(rvpdf_new_name(font.c_str())));
    return w->write(num, 0, dict.get());
}

int write_n2(UpdateWriter* w, rvpdfs_xref* templ, const Appearance& a, int num, int font_num,
             const std::string& font) {
    Obj dict = template_copy(templ, kTemplateN2);
    if (!dict)
        return -4;
    double bbox[4];
    // One box serves both the BBox entry and the positions in the content, so the two cannot drift
    // apart.
    n2_box(a, bbox);
    put(dict.get(), "BBox", array_of(bbox));
    // The nested dictionaries are changed as copies, so each has to be put back into its parent,
    // from the inside out.
    Obj resources = copy_entry(dict.get(), "Resources");
    Obj fonts = copy_entry(resources.get(), "Font");
    rvpdf_dict_dels(fonts.get(), "F1");
    // The key must be the name that n2_content writes before Tf; otherwise the text finds no font.
    // Im1 below is tied to the image operator in the same way.
    put(fonts.get(), font.c_str(), new_ref(font_num, 0));
    put(resources.get(), "Font", fonts);
    if (a.image) {
        Obj xobjects(rvpdf_new_dict(0));
        put(xobjects.get(), "Im1", new_ref(a.image, 0));
        put(resources.get(), "XObject", xobjects);
    }
    put(dict.get(), "Resources", resources);
    std::string content = n2_content(a, bbox, font);
    int len;
    unsigned char* packed = rvpdf_deflate_buffer(
        reinterpret_cast<const unsigned char*>(content.data()), int(content.size()), &len);
    if (!packed)
        return -3;
    Buffer data = buffer_of(packed, len);
    rvpdf_free(packed);
    // Length counts the packed bytes, not the text. The Filter entry stays as the template has it,
    // while write_frm, which stores plain text, removes it.
    put(dict.get(), "Length", Obj(rvpdf_new_int(len)));
    return w->write(num, 0, dict.get(), data.get());
}

int write_n0(UpdateWriter* w, rvpdfs_xref* templ, int num, int font_num, const std::string& font) {
    Obj dict = template_copy(templ, kTemplateN0);
    Buffer data = raw_stream(templ, kTemplateN0);
    if (!dict || !data)
        return -4;
    Obj resources = copy_entry(dict.get(), "Resources");
    // The font dictionary is built new, so none of the template's fonts remain in n0.
    Obj fonts(rvpdf_new_dict(0));
    put(fonts.get(), font.c_str(), new_ref(font_num, 0));
    put(resources.get(), "Font", fonts);
    put(dict.get(), "Resources", resources);
    return w->write(num, 0, dict.get(), data.get());
}

int write_frm(UpdateWriter* w, rvpdfs_xref* templ, const Appearance& a, int num, int n2, int n0) {
    Obj dict = template_copy(templ, kTemplateFrm);
    if (!dict)
        return -4;
    double rect[4] = {double(a.rect[0]), double(a.rect[1]), double(a.rect[2]), double(a.rect[3])};
    put(dict.get(), "BBox", array_of(rect));
    Obj resources = copy_entry(dict.get(), "Resources");
    Obj xobjects = copy_entry(resources.get(), "XObject");
    // frm_content draws n0 and n2 alone, so the template's other layers are dropped from the
    // resources.
    for (const char* key : {"n4", "n3", "n1"})
        rvpdf_dict_dels(xobjects.get(), key);
    put(xobjects.get(), "n2", new_ref(n2, 0));
    put(xobjects.get(), "n0", new_ref(n0, 0));
    put(resources.get(), "XObject", xobjects);
    put(dict.get(), "Resources", resources);
    std::string content = frm_content(a);
    // The content is stored unpacked; with a Filter entry left in place a reader would try to
    // decode it.
    rvpdf_dict_dels(dict.get(), "Filter");
    put(dict.get(), "Length", Obj(rvpdf_new_int(int(content.size()))));
    Buffer data =
        buffer_of(reinterpret_cast<const unsigned char*>(content.data()), int(content.size()));
    return w->write(num, 0, dict.get(), data.get());
}

int write_ap(UpdateWriter* w, rvpdfs_xref* templ, const Appearance& a, int num, int frm) {
    Obj dict = template_copy(templ, kTemplateAp);
    Buffer data = raw_stream(templ, kTemplateAp);
    if (!dict || !data)
        return -4;
    double rect[4] = {double(a.rect[0]), double(a.rect[1]), double(a.rect[2]), double(a.rect[3])};
    put(dict.get(), "BBox", array_of(rect));
    Obj resources = copy_entry(dict.get(), "Resources");
    Obj xobjects = copy_entry(resources.get(), "XObject");
    put(xobjects.get(), "FRM", new_ref(frm, 0));
    put(resources.get(), "XObject", xobjects);
    put(dict.get(), "Resources", resources);
    // Both entries are optional in a form. Without Matrix the identity applies, which fits because
    // FRM already does the turning.
    rvpdf_dict_dels(dict.get(), "Matrix");
    rvpdf_dict_dels(dict.get(), "FormType");
    return w->write(num, 0, dict.get(), data.get());
}

}  // namespace

Rect computeSignatureRect(float W, float H, int rotation, int n, double x, double y) {
    // On a page turned by 90 or 270 degrees width and height change places, so that the signature
    // looks 200 by 80 to the reader. The margins are swapped with them.
    double w = turned(rotation) ? 80 : 200;
    double h = turned(rotation) ? 200 : 80;
    double mx = turned(rotation) ? 100 : 40;
    double my = turned(rotation) ? 40 : 100;
    // A coordinate of -1 or less sends both axes to the default place, while one beyond the page
    // edge resets its own axis alone. Otherwise the point is the centre: 300, 400 gives 200 360
    // 400 440 on an upright page.
    bool default_x = x <= -1 || y <= -1 || x >= truncate_to_int(W);
    bool default_y = x <= -1 || y <= -1 || y >= truncate_to_int(H);
    // Signatures in the default place are stacked downwards. On an upright page of 595 by 842 the
    // first has the rectangle 355 662 555 742, and the second lies 80 lower, from 582 to 662.
    double below = double(n - 1) * h;
    return Rect{truncate_to_int(default_x ? W - mx - w : x - w / 2),
                truncate_to_int(default_y ? H - my - h - below : y - h / 2),
                truncate_to_int(default_x ? W - mx : x + w / 2),
                truncate_to_int(default_y ? H - my - below : y + h / 2)};
}

int writeImageObject(UpdateWriter* writer, const char* path) {
    FILE* in = fopen(path, "rb");
    if (!in)
        return 0;
    JpegHeader header;
    bool jpeg = read_jpeg_header(in, &header);
    int64_t size = jpeg ? file_size(fileno(in)) : -1;
    const char* colours = jpeg ? colour_space(header) : nullptr;
    // These checks come before a number is allocated, so an unusable image returns 0 and leaves
    // the writer untouched. Once writing has begun, a failure returns -1 instead.
    if (!colours || size <= 0 || size > INT_MAX) {
        fclose(in);
        return 0;
    }
    FILE* f = writer->file();
    int num = writer->allocate();
    int code = writer->begin(num, 0);
    bool ok = !code &&
              fprintf(f,
                      "%d 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d "
                      "/ColorSpace %s /BitsPerComponent 8 /Length %lld /Filter /DCTDecode >>\n"
                      "stream\n",
                      num, header.width, header.height, colours, (long long)size) > 0 &&
              fflush(f) == 0;
    // The text before this point went through the buffered stream, while the image is copied by
    // file descriptor. The flush has to come first, so that the offset taken here is the real end
    // of the text.
    int64_t at = ok ? ftello(f) : -1;
    // The JPEG file goes in whole, as DCTDecode expects it. The stream does not know of bytes
    // written past it, so it is moved behind them before the closing words are added.
    ok = ok && at >= 0 && copy_range(fileno(in), 0, size, fileno(f), at) &&
         fseeko(f, at + size, SEEK_SET) == 0 && fputs("\nendstream\nendobj\n\n", f) >= 0;
    fclose(in);
    return ok ? num : -1;
}

int write_appearance(UpdateWriter* w, rvpdfs_xref* templ, const Appearance& a, int frm, int ap) {
    std::string font = "rvpdfsign_font_" + std::to_string(a.n + 1);
    // The three numbers are fixed before anything is written. frm and ap come from the caller, who
    // can thus refer to them elsewhere.
    int font_num = w->allocate();
    int n2 = w->allocate();
    int n0 = w->allocate();
    // A code other than 0 stops the chain: the later objects are not written, and the first
    // failure is what the caller gets.
    int code = write_font(w, templ, font_num, font);
    if (!code)
        code = write_n2(w, templ, a, n2, font_num, font);
    if (!code)
        code = write_n0(w, templ, n0, font_num, font);
    if (!code)
        code = write_frm(w, templ, a, frm, n2, n0);
    if (!code)
        code = write_ap(w, templ, a, ap, frm);
    return code;
}

}  // namespace rvpades
