// Program start: the application object, the main window, the event loop.
#include "application.h"
#include "unit1.h"

int main(int argc, char **argv) {
    TApplication app(argc, argv);
    TForm1 form;
    form.show();
    app.exec();
    return 0;
}
