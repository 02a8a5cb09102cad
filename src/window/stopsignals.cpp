#include "window/stopsignals.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace window {

namespace {

// The pipe's two ends: the handler writes to [1], the event loop reads [0].
int signalPipe[2] = {-1, -1};
QPointer<QWidget> target;

void OnSignal(int) {
    // Only async-signal-safe calls here; a full pipe already holds a wake-up.
    const int saved = errno;
    const char byte = 1;
    ssize_t w = ::write(signalPipe[1], &byte, 1);
    (void)w;
    errno = saved;
}

}  // namespace

void CloseOnStopSignals(QWidget *window) {
    if (signalPipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;  // the signals keep their default action
    }
    target = window;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, &CloseIfStopSignalled);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void CloseIfStopSignalled() {
    if (signalPipe[0] < 0) return;
    char bytes[64];
    bool signalled = false;
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) signalled = true;
    if (signalled && target) target->close();
}

}  // namespace window
