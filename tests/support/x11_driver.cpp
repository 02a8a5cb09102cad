/*
 * Starts a private Xvfb server and drives windows in it through the xdotool and xclip commands and
 * through short Xlib connections. XServer reads the display number Xvfb picks over a pipe and
 * hands it to every command as a DISPLAY entry. XWindow keeps a pointer to its server plus the
 * window id that xdotool printed, so the server must outlive every XWindow found on it. Find polls
 * until a visible window with the exact title appears, and the other methods act on that id.
 */
#include "support/x11_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

XServer::XServer() {
    // Xvfb gets the write end through -displayfd, and the read end collects the number.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Xvfb writes the display number it picked to the descriptor, then a newline.
    // Without -noreset it resets whenever its last client goes, and a
    // program started during the reset cannot connect.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                      "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                                                      "-noreset"});
    // Closing this process's copy of the write end lets read return 0 if Xvfb exits without
    // writing.
    close(fds[1]);
    std::string number;
    char c;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Non-blocking reads keep a silent Xvfb from stalling past the deadline; a read with nothing
    // ready takes the sleep branch.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = read(fds[0], &c, 1);
        if (n == 1) {
            // If Xvfb writes "99" and a newline, number becomes "99" and the display ":99".
            if (c == '\n') break;
            number += c;
        } else if (n == 0) {
            // End of file before a newline keeps whatever digits have arrived.
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    close(fds[0]);
    // An empty number covers both a timeout and an exit before writing.
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

XServer::~XServer() {
    // Asked to end, Xvfb removes its socket and lock file in /tmp; killed, it
    // would leave them.
    server_->Signal(SIGTERM);
    // Waits up to 10 s for the server to exit.
    server_->Wait(10s);
}

std::string XWindow::Xdotool(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {x_->Env()}, 20s);
}

std::optional<XWindow> XWindow::Find(const XServer &x, const std::string &title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int code = 0;
        // The ^ and $ anchors make only an exact title match; when nothing matches the command
        // gives a non-zero code or no output, and the loop retries every 100 ms.
        std::string out = RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {x.Env()}, 10s, &code);
        if (code == 0 && !out.empty()) {
            // With several matches, only the first listed id is kept.
            out = out.substr(0, out.find('\n'));
            return XWindow(x, out);
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

void XWindow::Click(int x, int y) const {
    // The --window option makes x and y relative to the window, and the click then lands at the
    // pointer.
    Xdotool({"mousemove", "--window", id_, std::to_string(x), std::to_string(y)});
    Xdotool({"click", "1"});
}

void XWindow::TypeText(const std::string &text) const { Xdotool({"type", "--delay", "20", text}); }

void XWindow::Keys(const std::string &keys) const { Xdotool({"key", "--delay", "50", keys}); }

std::string XWindow::ReadLog() const {
    // The log box sits at 152,88 and is 350x200: click inside, select all, copy.
    Click(300, 150);
    Keys("ctrl+a");
    Keys("ctrl+c");
    // The pause gives the program time to take the clipboard before xclip reads it.
    std::this_thread::sleep_for(200ms);
    return RunCommand({"xclip", "-o", "-selection", "clipboard"}, {x_->Env()}, 10s);
}

std::string XWindow::Geometry() const {
    Display *dpy = XOpenDisplay(x_->Display().c_str());
    if (!dpy) throw std::runtime_error("cannot open display");
    XWindowAttributes a{};
    Window child = 0;
    int x = 0, y = 0;
    // The id is the decimal text xdotool printed, converted for Xlib.
    XGetWindowAttributes(dpy, std::stoul(id_), &a);
    // Translating the window's origin to root coordinates gives its position on the screen.
    XTranslateCoordinates(dpy, std::stoul(id_), a.root, 0, 0, &x, &y, &child);
    XCloseDisplay(dpy);
    // For example, "350,250 520x324".
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(a.width) + "x" + std::to_string(a.height);
}

void XWindow::Close() const {
    Display *dpy = XOpenDisplay(x_->Display().c_str());
    if (!dpy) throw std::runtime_error("cannot open display");
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id_);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    // A WM_PROTOCOLS message carrying WM_DELETE_WINDOW is the request a window manager sends for a
    // close box.
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    // The flush sends the event before the connection closes.
    XFlush(dpy);
    XCloseDisplay(dpy);
}

}  // namespace testsupport
