// The application object: runs the hand-overs of other threads from every
// event loop of the main thread, and shows the exception dialog for any
// exception that escapes a handler run by the event loop.
#pragma once

#include <QApplication>

class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;

    // The hand-over wake-up: makes the main thread's event loop run the next
    // waiting hand-over, and wake again while more wait. Safe from any
    // thread.
    static void WakeMainThread();
};
