#include "window/devicepixels.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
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

}  // namespace window
