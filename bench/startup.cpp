// Start-up of the relay against a bare Qt window of the same size: both are
// started in turn under a private Xvfb, and for each start the time from
// exec to the window being mapped (and the CPU time spent by then) and the
// resident memory 5 s after the start are taken. Prints medians and the
// relay's ratios to the bare window.
//
//   bench_startup [rounds [program floor]]
//
// rounds: 12 by default; the first one only warms up. program and floor
// replace the relay and the bare window (to compare a changed build).
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/process.h"
#include "support/x11_driver.h"

namespace {

using bench::Clock;
using bench::Median;
using namespace std::chrono_literals;

// CPU time of all the process's threads so far, from the scheduler's own
// nanosecond accounting: steadier than wall time on a busy machine.
double CpuMs(pid_t pid) {
    double ns = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e6;
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Waits for a top-level window to be mapped; false after `limit`.
bool WaitForMap(Display *dpy, Clock::time_point limit) {
    for (;;) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && !ev.xmap.override_redirect) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

struct Sample {
    double mappedMs;
    double cpuMs;
    double residentMiB;
};

Sample RunOnce(Display *dpy, const std::string &program, const std::vector<std::string> &env) {
    XSync(dpy, True);  // drop what earlier runs left
    const Clock::time_point start = Clock::now();
    testsupport::ChildProcess app({program}, env);
    const auto stop = [&] {
        app.Signal(SIGTERM);
        app.Wait(20s);
    };
    if (!WaitForMap(dpy, start + 20s)) {
        stop();
        throw std::runtime_error(program + ": no window mapped");
    }
    const double mapped = bench::Ms(Clock::now() - start);
    const double cpu = CpuMs(app.Pid());
    std::this_thread::sleep_until(start + 5s);
    const long rss = ResidentKiB(app.Pid());
    stop();
    return {mapped, cpu, rss / 1024.0};
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
    const testsupport::XServer x;
    Display *dpy = XOpenDisplay(x.Display().c_str());
    if (!dpy) {
        std::fprintf(stderr, "cannot open display %s\n", x.Display().c_str());
        return 1;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

    // The same environment for both: a fresh settings folder, no session.
    std::string scratch = std::filesystem::temp_directory_path().string() + "/vestrune-bench-startup-XXXXXX";
    if (!mkdtemp(scratch.data())) {
        std::fprintf(stderr, "cannot make %s\n", scratch.c_str());
        return 1;
    }
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all);
    const std::vector<std::string> env{x.Env(), "QT_QPA_PLATFORM=xcb", "HOME=" + scratch,
                                       "XDG_CONFIG_HOME=" + scratch, "XDG_RUNTIME_DIR=" + scratch,
                                       "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const std::string programs[2] = {argc > 3 ? argv[2] : VESTRUNE_PROGRAM, argc > 3 ? argv[3] : BARE_WINDOW_PROGRAM};
    std::vector<double> mapped[2], cpu[2], resident[2];
    int status = 0;
    try {
        for (int r = 0; r < rounds; ++r) {
            // Alternate which goes first, so drift on the machine hits both.
            for (int k = 0; k < 2; ++k) {
                const int which = (r + k) % 2;
                const Sample s = RunOnce(dpy, programs[which], env);
                if (r == 0) continue;
                mapped[which].push_back(s.mappedMs);
                cpu[which].push_back(s.cpuMs);
                resident[which].push_back(s.residentMiB);
            }
            std::fprintf(stderr, "round %d/%d\n", r + 1, rounds);
        }
        const double m[2] = {Median(mapped[0]), Median(mapped[1])};
        const double c[2] = {Median(cpu[0]), Median(cpu[1])};
        const double rs[2] = {Median(resident[0]), Median(resident[1])};
        std::printf("%zu starts each, medians\n", mapped[0].size());
        std::printf("%-28s %10s %10s %8s\n", "", "relay", "bare", "ratio");
        std::printf("%-28s %10.1f %10.1f %7.2fx\n", "exec to mapped (ms)", m[0], m[1], m[0] / m[1]);
        std::printf("%-28s %10.1f %10.1f %7.2fx\n", "  CPU time until mapped (ms)", c[0], c[1], c[0] / c[1]);
        std::printf("%-28s %10.1f %10.1f %7.2fx\n", "resident after 5 s (MiB)", rs[0], rs[1], rs[0] / rs[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    XCloseDisplay(dpy);
    std::filesystem::remove_all(scratch);
    return status;
}
