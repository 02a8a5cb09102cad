#include "window/application.h"

#include <QMetaObject>
#include <atomic>
#include <exception>

#include "platform/exceptions.h"
#include "platform/handover.h"
#include "window/dialogs.h"
#include "window/stopsignals.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    platform::handover::SetMainThread();
    // A hand-over posts a queued call to the application object; every event
    // loop of the main thread (the main one and each modal one) dispatches it.
    platform::handover::SetWakeUp(&TApplication::WakeMainThread);
}

namespace {
// One wake-up at most waits in the event queue: a burst of hand-overs must
// not fill it with calls that the loop would then run back to back.
std::atomic<bool> wakePosted{false};
}  // namespace

void TApplication::WakeMainThread() {
    if (wakePosted.exchange(true)) return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        wakePosted.store(false);
        return;
    }
    // One request per wake-up, then the next wake-up goes behind whatever
    // else waits (input, repaints), so the window answers between records.
    QMetaObject::invokeMethod(
        app,
        [] {
            wakePosted.store(false);
            // A stop signal that came during the last record closes the
            // window before the next one can start its post.
            window::CloseIfStopSignalled();
            if (platform::handover::RunNext()) WakeMainThread();
        },
        Qt::QueuedConnection);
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
