// Program start: the application object, the main window, the event loop.
#include <QGuiApplication>
#include <clocale>
#include <memory>

#include "window/application.h"
#include "window/stopsignals.h"
#include "unit1.h"

int main(int argc, char **argv) {
    // The program takes no arguments, and Qt's own command-line options
    // (-style, -reverse, -qwindowgeometry...) must not change the window:
    // Qt gets the program's name alone.
    char fallbackName[] = "vestrune";
    char *qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    // The window is designed at 96 dpi; the screen's scale is applied as it
    // is (650x405 at 120 dpi, 780x486 at 144), not rounded to whole steps.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    TApplication app(qtArgc, qtArgv);
    // The user's regional settings (the time separator of the log, say).
    std::setlocale(LC_ALL, "");
    {
        // The window and its components go before the application object;
        // closing the window ends the event loop, and so do the system's
        // stop signals, which close it.
        auto form = std::make_unique<TForm1>();
        form->show();
        window::CloseOnStopSignals(form.get());
        app.exec();
    }
    return 0;
}
