// The system's requests to end the program (SIGTERM at a logout or shutdown,
// SIGINT from a terminal, SIGHUP when the terminal goes) close the window as
// its close button does, so the program ends the usual way: records still
// queued are kept and the exit code is 0.
#pragma once

class QWidget;

namespace window {

// From now on each of those signals closes `window`. The handler only writes
// to a pipe that the event loop watches; the close itself runs from the
// event loop, on the main thread. Call once, on the main thread.
void CloseOnStopSignals(QWidget *window);

// Main thread: closes the window now when a stop signal has come and its
// close has not run yet. The hand-over calls it before each record, so no
// post starts once a signal is in, whichever the event loop would handle
// first.
void CloseIfStopSignalled();

}  // namespace window
