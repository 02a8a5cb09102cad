// Drives the real program in a private X server, as an operator would: find
// its window, click, type, read the log through the clipboard, close it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace testsupport {

// A private Xvfb server for one test.
class XServer {
public:
    XServer();
    ~XServer();
    const std::string &Display() const { return display_; }  // ":N"
    std::string Env() const { return "DISPLAY=" + display_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

class XWindow {
public:
    // Waits for a top-level window with this exact title.
    static std::optional<XWindow> Find(const XServer &x, const std::string &title, std::chrono::milliseconds timeout);

    // Coordinates are relative to the window's top-left corner.
    void Click(int x, int y) const;
    void TypeText(const std::string &text) const;
    void Keys(const std::string &keys) const;  // xdotool key names, e.g. "ctrl+a"

    // The whole text of the log box, copied through the clipboard.
    std::string ReadLog() const;

    // Outer position and size on the screen: "x,y wxh".
    std::string Geometry() const;

    // Asks the window to close, as its close box does.
    void Close() const;

private:
    XWindow(const XServer &x, std::string id) : x_(&x), id_(std::move(id)) {}
    std::string Xdotool(const std::vector<std::string> &args) const;

    const XServer *x_;
    std::string id_;
};

}  // namespace testsupport
