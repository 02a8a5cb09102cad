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

// Other threads wake the main thread through an eventfd that a socket
// notifier watches, so every event loop of the main thread (the main one and
// each modal one) hears them, and no Qt object crosses threads (a posted
// call would, under a lock that a thread checker cannot see).
int wakeFd = -1;
// Main thread only: a call to RunOne waits in the event queue. One at most,
// so a burst of hand-overs does not fill the queue with calls run back to
// back.
bool runPosted = false;

void RunOne();

// Main thread: puts a call to RunOne behind whatever already waits (input,
// a close, repaints), so the window answers between two records and a close
// is seen before the next record's post.
void PostRunOne() {
    QCoreApplication *app = QCoreApplication::instance();
    if (runPosted || !app) return;
    runPosted = true;
    QMetaObject::invokeMethod(app, &RunOne, Qt::QueuedConnection);
}

void RunOne() {
    runPosted = false;
    // A stop signal that came during the last record closes the window
    // before the next one can start its post.
    window::CloseIfStopSignalled();
    if (platform::handover::RunNext()) PostRunOne();
}

void OnWake() {
    std::uint64_t count = 0;
    ssize_t got = ::read(wakeFd, &count, sizeof count);
    (void)got;
    PostRunOne();
}

}  // namespace

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    platform::handover::SetMainThread();
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd >= 0) {
        auto *notifier = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &OnWake);
    }
    platform::handover::SetWakeUp(&TApplication::WakeMainThread);
}

void TApplication::WakeMainThread() {
    if (platform::handover::IsMainThread()) {
        PostRunOne();
    } else if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        ssize_t put = ::write(wakeFd, &one, sizeof one);
        (void)put;  // a full counter already holds a wake-up
    } else if (QCoreApplication *app = QCoreApplication::instance()) {
        // No eventfd: a call posted from this thread does the same.
        QMetaObject::invokeMethod(app, &PostRunOne, Qt::QueuedConnection);
    }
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
