#include "window/devicepixels.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>
#include <QScreen>
#include <QWidget>
#include <cmath>

// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>

namespace window {

namespace {

// Moves its window in screen pixels when the window is first shown: its
// native window exists then and is not yet mapped, so it appears in place.
class DevicePixelMover : public QObject {
public:
    DevicePixelMover(QWidget *w, QPoint devicePos) : QObject(w), pos_(devicePos) { w->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show) {
            auto *w = static_cast<QWidget *>(watched);
            auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
            if (Display *display = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->display()
                                                                                                  : nullptr) {
                XMoveWindow(display, static_cast<Window>(w->winId()), pos_.x(), pos_.y());
                XFlush(display);
            }
            deleteLater();
        }
        return false;
    }

private:
    QPoint pos_;
};

// The application's style, except that a frame is drawn one to one on
// the screen's pixels: over the widget's whole area in screen pixels, as the
// style draws it unscaled.
class DevicePixelFrameStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override {
        const double dpr = painter->device()->devicePixelRatioF();
        if (element != PE_Frame || dpr == 1.0) return QProxyStyle::drawPrimitive(element, option, painter, widget);
        const QRect r = option->rect;
        const auto device = [dpr](int v) { return static_cast<int>(std::lround(v * dpr)); };
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        QStyleOptionFrame unscaled = frame ? *frame : QStyleOptionFrame();
        if (!frame) static_cast<QStyleOption &>(unscaled) = *option;
        unscaled.rect = QRect(QPoint(device(r.left()), device(r.top())),
                              QPoint(device(r.left() + r.width()) - 1, device(r.top() + r.height()) - 1));
        painter->save();
        painter->scale(1 / dpr, 1 / dpr);
        QProxyStyle::drawPrimitive(element, &unscaled, painter, widget);
        painter->restore();
    }
};

}  // namespace

void PlaceAtDevicePixel(QWidget *w, QPoint devicePos) {
    const QScreen *screen = w->screen();
    const double dpr = screen ? screen->devicePixelRatio() : 1.0;
    const QPoint scaled(static_cast<int>(std::lround(devicePos.x() / dpr)),
                        static_cast<int>(std::lround(devicePos.y() / dpr)));
    w->move(scaled);
    if (std::lround(scaled.x() * dpr) != devicePos.x() || std::lround(scaled.y() * dpr) != devicePos.y())
        new DevicePixelMover(w, devicePos);
}

void ShowUnscaled(QLabel *label, QPixmap picture) {
    picture.setDevicePixelRatio(label->devicePixelRatioF());
    label->setPixmap(picture);
}

void DrawFrameInDevicePixels(QFrame *frame) {
    auto *style = new DevicePixelFrameStyle;
    style->setParent(frame);
    frame->setStyle(style);
}

}  // namespace window
