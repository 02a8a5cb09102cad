#include "window/application.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <cstdint>
#include <exception>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/handover.h"
#include "window/dialogs.h"
#include "window/stopsignals.h"

namespace {

// The hand-over's wake-up: other threads add to an eventfd counter that a
// socket notifier of the main thread watches, so every event loop of the
// main thread (the main one and each modal one) runs the hand-overs, and no
// Qt object crosses threads (Qt's own queue of posted calls would, under a
// lock that a thread checker cannot see). A burst of hand-overs adds to one
// counter instead of filling the event queue.
int wakeFd = -1;

void RunQueued() {
    std::uint64_t count = 0;
    ssize_t got = ::read(wakeFd, &count, sizeof count);
    (void)got;
    // A stop signal that came during the last record closes the window
    // before the next one can start its post.
    window::CloseIfStopSignalled();
    // One request per wake-up, then the next wake-up goes behind whatever
    // else waits (input, repaints), so the window answers between records.
    if (platform::handover::RunNext()) TApplication::WakeMainThread();
}

}  // namespace

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    platform::handover::SetMainThread();
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd >= 0) {
        auto *notifier = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &RunQueued);
    }
    platform::handover::SetWakeUp(&TApplication::WakeMainThread);
}

void TApplication::WakeMainThread() {
    if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        ssize_t put = ::write(wakeFd, &one, sizeof one);
        (void)put;  // a full counter already holds a wake-up
        return;
    }
    // Without an eventfd, a queued call to the application object.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &RunQueued, Qt::QueuedConnection);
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
