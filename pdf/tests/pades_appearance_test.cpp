// The visible signature: where its box goes, and what poppler renders and reads in it on pages
// turned every way, with the texts and the images a signer may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "appearance.h"
#include "pades_test_kit.h"

using namespace padestest;

namespace {

TEST(SignatureRect, FollowsPageBoxRotationPositionAndEarlierFields) {
    struct Case {
        float W, H;
        int rotation, n;
        double x, y;
        rvpades::Rect rect;
    } cases[] = {
        // A4, upright: a position, the default place, a position beyond the page's width.
        {595, 842, 0, 0, 300, 400, {200, 360, 400, 440}},
        {595, 842, 0, 0, -1, -1, {355, 742, 555, 822}},
        {595, 842, 0, 0, 700, 400, {355, 360, 555, 440}},
        // Two earlier signature fields: two boxes lower.
        {595, 842, 0, 2, -1, -1, {355, 582, 555, 662}},
        {595, 842, 0, 1, -1, -1, {355, 662, 555, 742}},
        // One coordinate at -1 or below: both take their default.
        {595, 842, 0, 0, 300, -1, {355, 742, 555, 822}},
        {595, 842, 0, 0, -1, 400, {355, 742, 555, 822}},
        // y beyond the page's height: only y takes its default.
        {595, 842, 0, 0, 300, 900, {200, 742, 400, 822}},
        // Above -1 is a position; truncation goes toward zero.
        {595, 842, 0, 0, -0.5, -0.5, {-100, -40, 99, 39}},
        {595.5, 841.75, 0, 0, -1, -1, {355, 741, 555, 821}},
        // The page edge counts truncated: 594.9 is on the page, 595.2 is not.
        {595.5, 842, 0, 0, 594.9, 400, {494, 360, 694, 440}},
        {595.5, 842, 0, 0, 595.2, 400, {355, 360, 555, 440}},
        // Turned a quarter either way: an 80 by 200 box; half a turn keeps the upright box.
        {595, 842, 90, 0, 300, 400, {260, 300, 340, 500}},
        {595, 842, 270, 1, -1, -1, {415, 602, 495, 802}},
        {595, 842, 180, 0, 300, 400, {200, 360, 400, 440}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " rotated " << c.rotation
                                          << ", n " << c.n << ", at " << c.x << "," << c.y);
        EXPECT_EQ(rvpades::computeSignatureRect(c.W, c.H, c.rotation, c.n, c.x, c.y), c.rect);
    }
}

class PadesAppearance : public PadesSuite {
protected:
    // The revised file of a visible signing (its appearance is complete before the signature).
    fs::path Revise(const fs::path& input, const std::vector<std::string>& options) {
        fs::path revised = out("revised.pdf");
        std::vector<std::string> args = {input, revised, out("tosign.bin"), "--noclean"};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(Prepare(args), 0);
        return revised;
    }

    // The page at 72 dpi (one pixel per unit) as a PPM file.
    fs::path Render(const fs::path& pdf, int page, const std::string& name) {
        fs::path prefix = out(name);
        std::string p = std::to_string(page);
        Output({"pdftoppm", "-r", "72", "-f", p, "-l", p, "-singlefile", pdf, prefix});
        return prefix.string() + ".ppm";
    }
};

struct Box {
    double x0, y0, x1, y1;
};

// A box of page space as the display shows the page turned by rotation, origin at the top left
// (pdftotext's and pdftoppm's space) for a page box [0 0 W H].
Box Displayed(const std::array<double, 4>& r, int rotation, double W, double H) {
    Box b = {1e9, 1e9, -1e9, -1e9};
    for (double x : {r[0], r[2]})
        for (double y : {r[1], r[3]}) {
            double X = x, Y = H - y;
            if (rotation == 90)
                X = y, Y = x;
            else if (rotation == 180)
                X = W - x, Y = y;
            else if (rotation == 270)
                X = H - y, Y = W - x;
            b = {std::min(b.x0, X), std::min(b.y0, Y), std::max(b.x1, X), std::max(b.y1, Y)};
        }
    return b;
}

// The rows of `pdfimages -list` for one page, split at blanks.
std::vector<std::vector<std::string>> ImageRows(const fs::path& pdf, int page) {
    std::string p = std::to_string(page);
    std::istringstream list(Output({"pdfimages", "-list", "-f", p, "-l", p, pdf}));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;)
            row.push_back(f);
        if (row.size() > 2 && row[2] == "image")
            rows.push_back(row);
    }
    return rows;
}

bool Inside(const Box& inner, const Box& outer, double slack) {
    return inner.x0 >= outer.x0 - slack && inner.y0 >= outer.y0 - slack &&
           inner.x1 <= outer.x1 + slack && inner.y1 <= outer.y1 + slack;
}

TEST_F(PadesAppearance, UprightInsideItsBoxOnPagesTurnedEveryWay) {
    // rotations.pdf: /Rotate 0, 90, 180, 270 of the pages' own, then 0, 450, 180, -90 inherited.
    const int rotation[8] = {0, 90, 180, 270, 0, 90, 180, 270};
    const std::vector<std::string> order = {"Firmato", "Mario",  "Motivo:", "Approvazione",
                                            "Luogo:",  "Milano", "Data:"};
    for (int page = 1; page <= 8; page++) {
        SCOPED_TRACE(::testing::Message() << "page " << page);
        int r = rotation[page - 1];
        fs::path revised =
            Revise(in("rotations.pdf"),
                   {"--page", std::to_string(page - 1), "--pos", "300", "400", "--name",
                    "Mario Rossi", "--reason", "Approvazione", "--location", "Milano"});
        Form form = ReadForm(revised);
        ASSERT_EQ(form.fields.size(), 1u);
        std::array<double, 4> rect = form.fields[0].rect;
        EXPECT_EQ(rect[2] - rect[0], r % 180 ? 80 : 200);
        EXPECT_EQ(rect[3] - rect[1], r % 180 ? 200 : 80);
        Box box = Displayed(rect, r, 595, 842);

        std::istringstream diff(Inspect(
            {"diff", Render(in("rotations.pdf"), page, "before"), Render(revised, page, "after")}));
        Box changed;
        ASSERT_TRUE(diff >> changed.x0 >> changed.y0 >> changed.x1 >> changed.y1)
            << "the rendering did not change";
        EXPECT_TRUE(Inside({changed.x0, changed.y0, changed.x1 + 1, changed.y1 + 1}, box, 1))
            << changed.x0 << " " << changed.y0 << " " << changed.x1 << " " << changed.y1;

        PageText text = ReadWords(revised, page);
        double previous = -1;
        for (const std::string& w : order) {
            const Word* word = text.find(w);
            ASSERT_NE(word, nullptr) << w;
            EXPECT_TRUE(Inside({word->x0, word->y0, word->x1, word->y1}, box, 1)) << w;
            EXPECT_GT(word->x1 - word->x0, word->y1 - word->y0) << w << " is not upright";
            EXPECT_GT(word->y0, previous) << w << " is not below the line before it";
            previous = word->y0;
        }
    }
}

TEST_F(PadesAppearance, DefaultPlaceMovesDownForEachEarlierField) {
    struct Case {
        const char* file;
        std::array<double, 4> rect;
    } cases[] = {
        {"rotations.pdf", {355, 742, 555, 822}},
        // Crop box [0.5 0.25 595.5 841.75] within the media box [0 0 595 842].
        {"seed.pdf", {355, 741, 555, 821}},
        {"locked.pdf", {355, 582, 555, 662}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Form form = ReadForm(Revise(in(c.file), {}));
        ASSERT_FALSE(form.fields.empty());
        EXPECT_EQ(form.fields.back().rect, c.rect);
    }
}

TEST_F(PadesAppearance, TextsAreCutAndEscaped) {
    std::string reason;
    for (int i = 0; i < 6; i++)
        reason += "0123456789";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    } cases[] = {
        // The cut at 27 bytes falls after an opening parenthesis: it is escaped after the cut.
        {"parenthesis at the cut",
         {"--name", std::string(26, 'A') + "()x"},
         {std::string(26, 'A') + "("},
         {"x", std::string(26, 'A') + "()x"}},
        {"parentheses and a backslash",
         {"--name", "Rossi \\ (ing.)", "--location", "Via (Roma)"},
         {"Rossi", "\\", "(ing.)", "Via", "(Roma)", "Luogo:"},
         {}},
        // A 60-byte reason: bytes 1-27 and 28-54 on two lines, the last six not shown.
        {"long reason",
         {"--reason", reason},
         {reason.substr(0, 27), reason.substr(27, 27)},
         {reason.substr(54), reason}},
        {"no location", {"--name", "Anna"}, {"Anna", "Data:"}, {"Luogo:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path revised = Revise(in("rotations.pdf"), c.options);
        int status;
        Output({"qpdf", "--check", revised}, &status);
        EXPECT_EQ(status, 0);
        PageText text = ReadWords(revised, 1);
        for (const std::string& w : c.shown)
            EXPECT_NE(text.find(w), nullptr) << w;
        for (const std::string& w : c.hidden)
            EXPECT_EQ(text.find(w), nullptr) << w;
        // The date stays on the eighth line whatever came before it.
        const Word* first = text.find("Firmato");
        const Word* date = text.find("Data:");
        ASSERT_TRUE(first && date);
        EXPECT_NEAR(date->y0 - first->y0, 63, 0.5);
    }
}

TEST_F(PadesAppearance, JpegImagesKeepSizeAndColours) {
    struct Case {
        const char* mode;
        int width, height;
        const char* colour;  // the PIL colour of the whole image
        const char* color;   // pdfimages -list: color and comp
        int comp;
        int rgb[3];  // rendered at the image's centre
    } cases[] = {
        {"L", 40, 30, "60", "gray", 1, {60, 60, 60}},
        {"RGB", 64, 48, "(200,30,30)", "rgb", 3, {200, 30, 30}},
        // PIL stores CMYK inverted, as Adobe does, and marks it so.
        {"CMYK", 33, 21, "(0,255,255,0)", "cmyk", 4, {255, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::path image = out(std::string(c.mode) + ".jpg");
        int status;
        Output({"/usr/bin/python3", "-c",
                "import sys\nfrom PIL import Image\nImage.new(sys.argv[1], (int(sys.argv[2]), "
                "int(sys.argv[3])), " +
                    std::string(c.colour) + ").save(sys.argv[4], 'JPEG', quality=95)",
                c.mode, std::to_string(c.width), std::to_string(c.height), image},
               &status);
        ASSERT_EQ(status, 0) << "python3-pil";
        fs::path revised = Revise(in("rotations.pdf"), {"--image", image});
        std::vector<std::vector<std::string>> rows = ImageRows(revised, 1);
        ASSERT_EQ(rows.size(), 1u);
        const std::vector<std::string>& row = rows[0];
        ASSERT_GE(row.size(), 9u);
        EXPECT_EQ(row[3], std::to_string(c.width));
        EXPECT_EQ(row[4], std::to_string(c.height));
        EXPECT_EQ(row[5], c.color);
        EXPECT_EQ(row[6], std::to_string(c.comp));
        EXPECT_EQ(row[7], "8");
        EXPECT_EQ(row[8], "jpeg");

        std::array<double, 4> rect = ReadForm(revised).fields.at(0).rect;
        double cx = rect[2] - 76 + 36.5, cy = rect[1] + 3 + 36.5;
        std::istringstream pixel(Inspect({"pixel", Render(revised, 1, "page"),
                                          std::to_string(int(cx)), std::to_string(int(842 - cy))}));
        int rgb[3];
        ASSERT_TRUE(pixel >> rgb[0] >> rgb[1] >> rgb[2]);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(rgb[i], c.rgb[i], 40) << "channel " << i;
    }
}

TEST_F(PadesAppearance, FilesThatAreNoJpegAreLeftOut) {
    fs::path png = out("image.png");
    int status;
    Output({"/usr/bin/python3", "-c",
            "import sys\nfrom PIL import Image\nImage.new('RGB', (20, 20)).save(sys.argv[1])", png},
           &status);
    ASSERT_EQ(status, 0);
    fs::path text = out("notes.jpg");
    peerkit::writeFile(text, "\xFF\xD8 not really a JPEG");
    for (const fs::path& image : {png, text, out("missing.jpg")}) {
        SCOPED_TRACE(image.filename().string());
        fs::path revised = Revise(in("rotations.pdf"), {"--image", image, "--name", "Anna"});
        EXPECT_TRUE(ImageRows(revised, 1).empty());
        EXPECT_NE(ReadWords(revised, 1).find("Anna"), nullptr);
        Output({"qpdf", "--check", revised}, &status);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(PadesAppearance, InvisibleSignatureHasAnEmptyBox) {
    fs::path revised = Revise(in("rotations.pdf"), {"--invisible", "--name", "Anna"});
    Form form = ReadForm(revised);
    ASSERT_EQ(form.fields.size(), 1u);
    EXPECT_EQ(form.fields[0].rect, (std::array<double, 4>{0, 0, 0, 0}));
    std::istringstream diff(
        Inspect({"diff", Render(in("rotations.pdf"), 1, "before"), Render(revised, 1, "after")}));
    std::string changed;
    diff >> changed;
    EXPECT_EQ(changed, "none");
}

}  // namespace
