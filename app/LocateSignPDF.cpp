/*
 * Shows page 1 of a PDF with a red rectangle that the user drags to place a signature, and emits
 * its centre with the reason, the place and an image path. FirstPageJob loads, measures and
 * renders the page on worker threads. MyPDFView keeps the rectangle in page coordinates and
 * converts at the edges, for painting and for the mouse. LocateSignPDF calls open, waitOpened,
 * newAnnotation and renderAhead in that order, and the first paint collects the picture. Whichever
 * way the window ends, rectLocated goes out once, with an empty map for a cancelled choice.
 */
#include "LocateSignPDF.h"

#include "Alerts.h"
#include "DialogAnswers.h"
#include "signing/padesUtilities.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <QThread>

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

namespace {

// The default rectangle and its place from the page's upper right corner.
constexpr double defaultWidth = 200;
constexpr double defaultHeight = 70;
// Both margins run to the rectangle's lower left corner: 220 - 200 leaves 20 free at the right,
// and 110 - 70 leaves 40 free above.
constexpr double rightMargin = 220;
constexpr double topMargin = 110;
// In page units, so the mark grows and shrinks with the page.
constexpr double thumbSide = 8;

// The rendered page on white paper, as viewers show it (QtPdf leaves the paper transparent), as
// RGB32: the painter then copies it instead of converting it on worker threads.
QImage renderedPage(QPdfDocument& document, QSize pixels) {
    QImage page = document.render(0, pixels);
    const QImage::Format format = page.format();
    const bool premultiplied = format == QImage::Format_ARGB32_Premultiplied;
    // Formats other than these two, the invalid one of a null image included, are returned as they
    // are.
    if (format != QImage::Format_ARGB32 && !premultiplied)
        return page;
    // Lays one channel over white. A premultiplied channel already contains its alpha: 100 at
    // alpha 128 gives 100 + 255 - 128 = 227. The same colour stored straight is 200, and (200 *
    // 128 + 255 * 127) / 255 gives 227 too.
    const auto onWhite = [premultiplied](int channel, int alpha) {
        return premultiplied ? channel + 255 - alpha
                             : (channel * alpha + 255 * (255 - alpha)) / 255;
    };
    const int width = page.width();
    for (int y = 0; y < page.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(page.scanLine(y));
        std::transform(line, line + width, line, [&](QRgb pixel) {
            const int alpha = qAlpha(pixel);
            if (alpha == 255)
                return pixel;
            return qRgb(onWhite(qRed(pixel), alpha), onWhite(qGreen(pixel), alpha),
                        onWhite(qBlue(pixel), alpha));
        });
    }
    // qRgb sets alpha to 255, so by now each pixel is opaque and the 32-bit data can be relabelled
    // without converting it.
    page.reinterpretAsFormat(QImage::Format_RGB32);
    return page;
}

}  // namespace

// Page 1 of a file on worker threads: the document loaded on one while its visible box and
// rotation are read on another; the first then renders the page at the size handed over (none: not
// rendered) and hands the document to the thread that made the job. The page is the same picture
// the view renders itself.
class FirstPageJob {
public:
    struct Opened {
        bool ok = false;
        QRectF box;
        int rotation = 0;
    };
    // document stays null when the file could not be loaded or has no page.
    struct Rendered {
        std::unique_ptr<QPdfDocument> document;
        QImage page;
    };

    explicit FirstPageJob(const QString& path) {
        std::promise<bool> loaded;
        loadedFuture = loaded.get_future();
        renderedFuture = std::async(
            std::launch::async, [path, owner = QThread::currentThread(), loaded = std::move(loaded),
                                 size = size.get_future()]() mutable {
                auto document = std::make_unique<QPdfDocument>();
                const bool ok =
                    document->load(path) == QPdfDocument::Error::None && document->pageCount() >= 1;
                // Reported before the wait for a size: the view gives the size only after opened()
                // has returned, so the other order would leave both threads waiting.
                loaded.set_value(ok);
                const QSize pixels = size.get();
                Rendered rendered;
                if (!ok)
                    return rendered;
                if (!pixels.isEmpty())
                    rendered.page = renderedPage(*document, pixels);
                // A QObject can be moved only from the thread it lives in, so the worker must hand
                // the document over itself.
                document->moveToThread(owner);
                rendered.document = std::move(document);
                return rendered;
            });
        // If this thread cannot start, the constructor throws and ~FirstPageJob does not run. The
        // size promise is then destroyed first, which wakes the first worker with an exception,
        // and renderedFuture's destructor can finish its wait.
        geometryFuture = std::async(std::launch::async, [path] {
            Opened found;
            found.ok = padesUtilities::firstPageGeometry(path, &found.box, &found.rotation);
            return found;
        });
    }
    FirstPageJob(const FirstPageJob&) = delete;
    FirstPageJob& operator=(const FirstPageJob&) = delete;
    // Waits for the workers, which render nothing unless a size was handed over.
    ~FirstPageJob() { renderAt(QSize()); }

    // Waits for the box and the document: opened when both were read.
    Opened opened() {
        // get() empties a future, so opened() may be called once per job, and the same holds for
        // take().
        Opened found = geometryFuture.get();
        found.ok = found.ok && loadedFuture.get();
        return found;
    }
    // Hands over the size to render at; only the first size counts.
    void renderAt(QSize pixels) {
        // A promise takes one value and throws at a second, so later sizes are dropped here.
        if (!sizeGiven) {
            sizeGiven = true;
            size.set_value(pixels);
        }
    }
    // Waits for the page and the document (none when the file was not opened).
    Rendered take() {
        // Has no effect when a size was given; otherwise it releases the worker, which would wait
        // for one for ever.
        renderAt(QSize());
        return renderedFuture.get();
    }

private:
    std::future<Opened> geometryFuture;
    std::future<bool> loadedFuture;
    std::future<Rendered> renderedFuture;
    bool sizeGiven = false;
    // Gone first when the job is: a worker still waiting for a size then ends.
    std::promise<QSize> size;
};

MyPDFView::MyPDFView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pdfView"));
    setMinimumSize(300, 400);
    setMouseTracking(false);
}

MyPDFView::~MyPDFView() = default;

void MyPDFView::open(const QString& path) {
    // Dropping an earlier job waits until its workers have ended.
    job.reset();
    document.reset();
    box = QRectF();
    picture = QImage();
    pixels = QSize();
    try {
        job = std::make_unique<FirstPageJob>(path);
    } catch (const std::system_error&) {
        // No thread to spare: page 1 is read here, as the workers would have read it.
        openHere(path);
    }
}

void MyPDFView::openHere(const QString& path) {
    QRectF found;
    int turned = 0;
    auto loaded = std::make_unique<QPdfDocument>();
    if (!padesUtilities::firstPageGeometry(path, &found, &turned) ||
        loaded->load(path) != QPdfDocument::Error::None || loaded->pageCount() < 1)
        return;
    // The fields are set only after both readings succeeded, so a failed file leaves the empty box
    // that open() put there.
    box = found;
    rotation = turned;
    document = std::move(loaded);
}

bool MyPDFView::waitOpened() {
    // Without a job the page was read by openHere or not at all. With a page already known,
    // opened() must not be called again.
    if (!job || hasPage())
        return hasPage();
    const FirstPageJob::Opened opened = job->opened();
    if (!opened.ok) {
        job.reset();
        return false;
    }
    box = opened.box;
    rotation = opened.rotation;
    layOut();
    return true;
}

void MyPDFView::renderAhead() {
    // Computes pixels from the view's present size, so the view must have its final geometry by
    // now for the early rendering to be of use.
    layOut();
    if (job && hasPage() && !pixels.isEmpty())
        job->renderAt(pixels);
}

// Takes the worker's picture if it has the wanted size, and otherwise renders on this thread with
// the document the worker handed over. If the view grew from 375x500 to 390x520 after renderAhead,
// the first picture is discarded. The job ends here, so later sizes go straight to the document.
QImage MyPDFView::pageAt(QSize size) {
    if (job) {
        job->renderAt(size);
        FirstPageJob::Rendered rendered = job->take();
        job.reset();
        document = std::move(rendered.document);
        if (rendered.page.size() == size)
            return rendered.page;
    }
    return document ? renderedPage(*document, size) : QImage();
}

QSizeF MyPDFView::shownSize() const {
    // A quarter turn exchanges width and height.
    const bool turned = rotation == 90 || rotation == 270;
    return turned ? box.size().transposed() : box.size();
}

// Maps page coordinates to the page as shown after its rotation, with the origin at the lower left
// of the visible box and y still pointing up. With a 600x800 box at (0, 0) and rotation 90, the
// page's corner (0, 0) goes to (0, 600), the upper left of the 800x600 page shown.
QTransform MyPDFView::pageToShown() const {
    const double x = box.x();
    const double y = box.y();
    const double w = box.width();
    const double h = box.height();
    switch (rotation) {
    case 90:
        return QTransform(0, -1, 1, 0, -y, w + x);
    case 180:
        return QTransform(-1, 0, 0, -1, w + x, h + y);
    case 270:
        return QTransform(0, 1, -1, 0, h + y, -x);
    default:
        return QTransform(1, 0, 0, 1, -x, -y);
    }
}

void MyPDFView::newAnnotation() {
    if (!hasPage())
        return;
    const QSizeF shown = shownSize();
    // Placed on the page as the reader sees it: on an upright 595x842 page the lower left corner
    // is (375, 732).
    const QRectF upright(shown.width() - rightMargin, shown.height() - topMargin, defaultWidth,
                         defaultHeight);
    // Turned back into page coordinates. With the 600x800 box and rotation 90, the upright
    // rectangle at (580, 490) becomes one 70 wide and 200 high at (40, 580), which looks level
    // once the page is turned.
    rect = pageToShown().inverted().mapRect(upright);
    wasBounds = rect;
    update();
    emit selectionChanged();
}

void MyPDFView::layOut() {
    if (!hasPage())
        return;
    const QSizeF shown = shownSize();
    // The smaller ratio makes the whole page fit: 600x800 in a 500x500 view gives 0.625, so
    // 375x500 pixels with 62.5 free at the left and right.
    const double scale = qMin(width() / shown.width(), height() / shown.height());
    pixels = (shown * scale).toSize();
    offset = QPointF((width() - pixels.width()) / 2.0, (height() - pixels.height()) / 2.0);
    // The left factor is applied first. The negative scale turns y round, because widget
    // coordinates grow downwards: shown y 0 lands on the page's bottom edge.
    pageToViewTransform = pageToShown() * QTransform(scale, 0, 0, -scale, offset.x(),
                                                     offset.y() + shown.height() * scale);
}

QPointF MyPDFView::toPage(const QPointF& point) const {
    return pageToViewTransform.inverted().map(point);
}

QPointF MyPDFView::toView(const QPointF& point) const {
    return pageToViewTransform.map(point);
}

QRectF MyPDFView::viewRect(const QRectF& pageArea) const {
    // mapRect returns a rectangle with positive sides even though the transform flips y.
    return pageToViewTransform.mapRect(pageArea);
}

// Picks the corner of the page rectangle that appears at the lower right on the screen. At 0 that
// is the greatest x with the smallest y; at 90 it is the greatest x and y, because page y then
// runs to the right.
QRectF MyPDFView::resizeThumbForRect(const QRectF& area, int rotation) {
    const double x = area.x();
    const double y = area.y();
    const double w = area.width();
    const double h = area.height();
    switch (rotation) {
    case 0:
        return QRectF(x + w - thumbSide, y, thumbSide, thumbSide);
    case 90:
        return QRectF(x + w - thumbSide, y + h - thumbSide, thumbSide, thumbSide);
    case 180:
        return QRectF(x, y + h - thumbSide, thumbSide, thumbSide);
    default:
        return QRectF(x, y, thumbSide, thumbSide);
    }
}

void MyPDFView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QWidget::rect(), palette().window());
    if (!hasPage() || pixels.isEmpty())
        return;
    // The page is rendered when first painted at a size, not at every layout on the way there.
    if (picture.size() != pixels)
        picture = pageAt(pixels);
    painter.drawImage(offset, picture);
    if (rect.isEmpty())
        return;
    const QRectF area = viewRect(rect);
    // Alpha 26 of 255 is about a tenth, so the page stays readable under the rectangle.
    painter.fillRect(area, QColor(255, 0, 0, 26));
    QPen pen(Qt::red);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawRect(area);
    painter.fillRect(viewRect(resizeThumbForRect(rect, rotation)), Qt::red);
}

void MyPDFView::resizeEvent(QResizeEvent*) {
    // Only the scale, offset and pixel size change; the rectangle is held in page units and keeps
    // its place on the page.
    layOut();
}

void MyPDFView::mousePressEvent(QMouseEvent* event) {
    const QPointF point = toPage(event->position());
    mouseDownInAnnotation = hasPage() && rect.contains(point);
    if (!mouseDownInAnnotation)
        return;
    // The distance from the rectangle's origin to the pointer is kept, so that the rectangle does
    // not jump to the pointer when the drag begins.
    clickDelta = point - rect.topLeft();
    wasBounds = rect;
}

void MyPDFView::mouseMoveEvent(QMouseEvent* event) {
    if (!mouseDownInAnnotation)
        return;
    dragging = true;
    const QPointF point = toPage(event->position());
    // The pointer is tested against the visible box. Outside it the rectangle returns to where the
    // press found it. Inside, a press at (400, 750) on a rectangle at (375, 732) gives a delta of
    // (25, 18), and moving to (310.4, 500.2) puts the origin at (285, 482) after rounding.
    if (box.contains(point))
        rect.moveTopLeft(QPointF(std::round(point.x() - clickDelta.x()),
                                 std::round(point.y() - clickDelta.y())));
    else
        rect = wasBounds;
    update();
}

void MyPDFView::mouseReleaseEvent(QMouseEvent*) {
    // Read before the flag is cleared. A press and release inside the rectangle emits the signal
    // even if the pointer did not move.
    const bool moved = mouseDownInAnnotation;
    dragging = false;
    mouseDownInAnnotation = false;
    if (moved)
        emit selectionChanged();
}

LocateSignPDF::LocateSignPDF(const QString& pdfPath, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("LocateSign"));
    setWindowTitle(QStringLiteral("Posizione della Firma"));
    setAttribute(Qt::WA_DeleteOnClose);
    view = new MyPDFView;
    // Started before the form is built, so that the workers read the file meanwhile.
    view->open(pdfPath);
    reason = new QLineEdit;
    reason->setObjectName(QStringLiteral("motivation"));
    location = new QLineEdit;
    location->setObjectName(QStringLiteral("location"));
    pathImmagine = new QLineEdit;
    pathImmagine->setObjectName(QStringLiteral("pathImmagine"));
    pathImmagine->setReadOnly(true);
    auto* sfogliaButton = new QPushButton(QStringLiteral("Sfoglia..."));
    sfogliaButton->setObjectName(QStringLiteral("sfogliaButton"));
    okPush = new QPushButton(QStringLiteral("OK"));
    okPush->setObjectName(QStringLiteral("okButton"));
    auto* cancelButton = new QPushButton(QStringLiteral("Annulla"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(sfogliaButton, &QPushButton::clicked, this, &LocateSignPDF::sfoglia);
    connect(okPush, &QPushButton::clicked, this, &LocateSignPDF::ok);
    connect(cancelButton, &QPushButton::clicked, this, &LocateSignPDF::cancel);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(pathImmagine);
    imageRow->addWidget(sfogliaButton);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Motivo:"), reason);
    form->addRow(QStringLiteral("Luogo:"), location);
    form->addRow(QStringLiteral("Immagine:"), imageRow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(okPush);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view, 1);
    layout->addLayout(form);
    layout->addLayout(buttons);
    resize(520, 760);
    // Painted after the other widgets (none overlaps it), so that their texts are drawn while page
    // 1 is still being rendered.
    view->raise();
    // Laid out as it will show while the worker may still be reading the file (the layout does not
    // depend on the page), so that page 1 is rendered at its size while the window shows.
    ensurePolished();
    // Gives the view its real width and height now; layOut, called from waitOpened, computes the
    // scale from them.
    layout->activate();
    const bool shown = view->waitOpened();
    // With an unreadable file the window still opens, without a rectangle, and can only be
    // cancelled.
    okPush->setEnabled(shown);
    if (!shown)
        return;
    // Needs the box and rotation that waitOpened has just stored.
    view->newAnnotation();
    view->renderAhead();
}

LocateSignPDF::~LocateSignPDF() {
    // Covers a window destroyed without being closed, for example together with its parent; after
    // an earlier answer this does nothing.
    answer({});
}

void LocateSignPDF::answer(const QVariantMap& placement) {
    // The first answer wins: ok() sends the placement and then close() leads to closeEvent, whose
    // empty map is dropped here. The flag is set before the signal, so a slot that closes the
    // window cannot cause a second one.
    if (answered)
        return;
    answered = true;
    emit rectLocated(placement);
}

void LocateSignPDF::ok() {
    if (!view->hasPage())
        return;
    const QRectF selection = view->selectionRect();
    QVariantMap placement;
    // The centre goes out as text in page coordinates, without the rectangle's size: the one at
    // (375, 732) of 200x70 gives "475.000000" and "767.000000".
    placement.insert(QStringLiteral("midX"), QString::asprintf("%f", selection.center().x()));
    placement.insert(QStringLiteral("midY"), QString::asprintf("%f", selection.center().y()));
    placement.insert(QStringLiteral("reason"), reason->text());
    placement.insert(QStringLiteral("location"), location->text());
    // Without a chosen image the key is absent, not empty.
    if (!image.isEmpty())
        placement.insert(QStringLiteral("immagine"), image);
    // Set before the signal, so that it already holds while the slots run.
    outcome = 1;
    answer(placement);
    close();
}

void LocateSignPDF::cancel() {
    outcome = 0;
    answer({});
    close();
}

void LocateSignPDF::closeEvent(QCloseEvent* event) {
    // Closing the window by its frame counts as cancelling.
    answer({});
    event->accept();
}

void LocateSignPDF::sfoglia() {
    // When Alerts::printed() is true, no file panel opens and the next queued path is used.
    const QString chosen =
        Alerts::printed()
            ? DialogAnswers::takePath()
            : QFileDialog::getOpenFileName(
                  this,
                  QStringLiteral("Selezionare l'immagine da inserire nell'annotazione della Firma"),
                  QString(), QStringLiteral("JPEG (*.jpg *.jpeg *.JPG *.JPEG *.Jpg *.Jpeg)"));
    if (chosen.isEmpty())
        return;
    // A queued path has not passed the panel's filter, so the extension is checked here too. A
    // refused file leaves the earlier choice in place.
    const QString suffix = QFileInfo(chosen).suffix().toLower();
    if (suffix != u"jpg" && suffix != u"jpeg")
        return;
    pathImmagine->setText(chosen);
    image = chosen;
}
