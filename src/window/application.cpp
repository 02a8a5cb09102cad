#include "window/application.h"

#include <QMetaObject>
#include <exception>

#include "platform/exceptions.h"
#include "platform/handover.h"
#include "window/dialogs.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    platform::handover::SetMainThread();
    // A hand-over posts a queued call to the application object; every event
    // loop of the main thread (the main one and each modal one) dispatches it.
    platform::handover::SetWakeUp(&TApplication::WakeMainThread);
}

void TApplication::WakeMainThread() {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { platform::handover::CheckSynchronize(0); }, Qt::QueuedConnection);
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        window::ShowExceptionDialog(e.what());
    } catch (...) {
        window::ShowExceptionDialog("Unknown exception");
    }
    return false;
}
