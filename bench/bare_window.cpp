// The floor of the start-up benchmark: a bare Qt window of the relay's size
// and caption, built with the same flags, doing nothing else.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QMainWindow w;
    w.setWindowTitle(QStringLiteral("veSTRUNE"));
    w.resize(520, 324);
    w.show();
    return app.exec();
}
