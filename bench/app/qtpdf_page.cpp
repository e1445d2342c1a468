// The least a Qt Widgets program with QtPdf does to show page 1 of a PDF: it loads the file with
// QPdfDocument, shows one widget, renders page 1 fitted to it with QPdfDocument::render when first
// painted, prints "painted=<width>x<height>" after that paint and exits. The placement bench runs
// it beside SefiraX and pdftoppm: what the toolkit itself costs for the job.
//   bench_qtpdf_page PDF [WIDTH HEIGHT]
#include <QApplication>
#include <QPainter>
#include <QPdfDocument>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class PageView : public QWidget {
public:
    explicit PageView(QPdfDocument& document) : document(document) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        const QSizeF page = document.pagePointSize(0);
        const double scale = qMin(width() / page.width(), height() / page.height());
        const QImage picture = document.render(0, (page * scale).toSize());
        painter.drawImage(
            QPointF((width() - picture.width()) / 2.0, (height() - picture.height()) / 2.0),
            picture);
        if (told)
            return;
        told = true;
        printf("painted=%dx%d\n", picture.width(), picture.height());
        fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

private:
    QPdfDocument& document;
    bool told = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: bench_qtpdf_page PDF [WIDTH HEIGHT]\n");
        return 2;
    }
    QPdfDocument document;
    if (document.load(QString::fromLocal8Bit(argv[1])) != QPdfDocument::Error::None ||
        document.pageCount() < 1)
        return 2;
    PageView view(document);
    view.resize(argc == 4 ? atoi(argv[2]) : 442, argc == 4 ? atoi(argv[3]) : 626);
    view.show();
    return QApplication::exec();
}
