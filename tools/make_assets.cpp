// Dev-time tool that draws the window's logo (351x83, transparent
// background) and the program icon. Not part of the build; run it by hand
// when the pictures should change and commit the PNG files it writes:
//
//   g++ -std=c++20 -fPIC tools/make_assets.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make_assets
//   QT_QPA_PLATFORM=offscreen /tmp/make_assets assets
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

const QColor kInk(24, 58, 112);
const QColor kAccent(214, 96, 24);

// Three arcs of a radio wave, centred at `c`, opening to the right.
void DrawWaves(QPainter &p, QPointF c, double r0, double step, double width) {
    for (int i = 0; i < 3; ++i) {
        const double r = r0 + i * step;
        QPen pen(kAccent, width, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(c, width * 0.9, width * 0.9);
}

QImage Logo() {
    QImage img(351, 83, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // A soft rounded band behind the name, fading out to the right.
    QLinearGradient g(0, 0, 351, 0);
    g.setColorAt(0.0, QColor(24, 58, 112, 60));
    g.setColorAt(1.0, QColor(24, 58, 112, 0));
    QPainterPath band;
    band.addRoundedRect(QRectF(4, 10, 343, 62), 14, 14);
    p.fillPath(band, g);

    DrawWaves(p, QPointF(30, 41), 10, 9, 4);

    QFont f("DejaVu Sans", 30, QFont::Bold);
    p.setFont(f);
    p.setPen(kInk);
    p.drawText(QRectF(64, 8, 280, 48), Qt::AlignLeft | Qt::AlignVCenter, "veSTRUNE");

    QFont s("DejaVu Sans", 9);
    p.setFont(s);
    p.setPen(QColor(24, 58, 112, 200));
    p.drawText(QRectF(66, 52, 280, 18), Qt::AlignLeft | Qt::AlignVCenter, "QSO relay");
    return img;
}

QImage Icon() {
    QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    DrawWaves(p, QPointF(18, 32), 11, 10, 5);
    return img;
}

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    if (!Logo().save(dir + "/logo.png") || !Icon().save(dir + "/icon.png")) {
        std::fprintf(stderr, "cannot write the pictures\n");
        return 1;
    }
    return 0;
}
