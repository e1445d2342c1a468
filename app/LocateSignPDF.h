// The placement of a visible signature: the first page of the PDF, fitted to the view, carries one
// rectangle the user drags into place (whole points, kept on the page), with a reason, a location
// and an optional JPEG image. The window answers its requester once: rectLocated with "midX",
// "midY" (the centre in page points, "%f" in the C locale), "reason", "location" and "immagine"
// when an image was chosen; an empty map when cancelled or closed.
#pragma once

#include <QPdfDocument>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <QVariantMap>
#include <QWidget>

#include <memory>

class QLineEdit;
class QPushButton;
class FirstPageJob;

// The page view: page 1 rendered to fit as it is shown (crop box, /Rotate), the rectangle in the
// page's own coordinates (PDF user space: origin and axes of the unrotated page, y upwards), so its
// centre is where the signature goes whatever the page's box and rotation.
class MyPDFView : public QWidget {
    Q_OBJECT
public:
    explicit MyPDFView(QWidget* parent = nullptr);
    ~MyPDFView() override;

    // Starts opening the file: page 1 is read, and later rendered, on a worker thread while the
    // window is built and shown.
    void open(const QString& path);
    // Waits for the file; false (an empty view) when it cannot be opened or has no page.
    bool waitOpened();
    // Has page 1 rendered on the worker thread at the size the view has now, ahead of the first
    // paint (which renders it itself at any other size).
    void renderAhead();
    bool hasPage() const { return !box.isEmpty(); }
    // The page's size in pixels as laid out in the view.
    QSize pagePixels() const { return pixels; }
    // The page as last painted (null before the first paint).
    const QImage& paintedPage() const { return picture; }
    // Places the default rectangle: 200 x 70 points as shown, 20 points from the right edge and
    // 40 below the top edge of the page as shown.
    void newAnnotation();
    QRectF selectionRect() const { return rect; }
    // The page's visible box in page coordinates.
    QRectF pageRect() const { return box; }
    int pageRotation() const { return rotation; }
    // The page point under a point of the view, and back.
    QPointF toPage(const QPointF& point) const;
    QPointF toView(const QPointF& point) const;
    // The 8 x 8 thumb at the rectangle's corner for the page rotation.
    static QRectF resizeThumbForRect(const QRectF& rect, int rotation);

signals:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF viewRect(const QRectF& pageArea) const;
    // The page as shown: its size in points, and page coordinates to shown ones (origin at the
    // shown lower left corner, y upwards).
    QSizeF shownSize() const;
    QTransform pageToShown() const;
    // The page's place and scale in the view for its current size.
    void layOut();
    // Page 1 at the size, from the worker thread when it rendered that size.
    QImage pageAt(QSize size);
    // Reads page 1's box and the document on this thread (no worker could be started).
    void openHere(const QString& path);

    std::unique_ptr<FirstPageJob> job;
    std::unique_ptr<QPdfDocument> document;
    QRectF box;
    int rotation = 0;
    QTransform pageToViewTransform;
    QImage picture;
    QSize pixels;
    QPointF offset;
    QRectF rect;
    QRectF wasBounds;
    QPointF clickDelta;
    bool mouseDownInAnnotation = false;
    bool dragging = false;
};

class LocateSignPDF : public QWidget {
    Q_OBJECT
public:
    explicit LocateSignPDF(const QString& pdfPath, QWidget* parent = nullptr);
    ~LocateSignPDF() override;

    int result() const { return outcome; }
    void ok();
    void cancel();
    void sfoglia();

    MyPDFView* pdfView() const { return view; }
    QLineEdit* motivation() const { return reason; }
    QLineEdit* locationField() const { return location; }
    QPushButton* okButton() const { return okPush; }
    const QString& imagePath() const { return image; }

signals:
    void rectLocated(const QVariantMap& placement);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void answer(const QVariantMap& placement);

    MyPDFView* view = nullptr;
    QLineEdit* reason = nullptr;
    QLineEdit* location = nullptr;
    QLineEdit* pathImmagine = nullptr;
    QPushButton* okPush = nullptr;
    QString image;
    int outcome = 0;
    bool answered = false;
};
