// Hand-over of work from other threads to the main thread. A caller queues a
// request that carries its own work, wakes the main thread and waits until the
// main thread has run it. The main thread runs queued requests one at a time,
// in queue order, whenever its event loop (or any modal loop) handles the
// wake-up, and while it waits for listener threads to end.
#pragma once

#include <functional>

namespace platform::handover {

// Marks the calling thread as the main thread. Call once at start-up.
void SetMainThread();
bool IsMainThread();

// How a hand-over wakes the main thread: typically posts an event to the main
// event loop whose handler calls CheckSynchronize(). Without one, requests
// run only from CheckSynchronize() calls.
void SetWakeUp(std::function<void()> wake);

// Runs `work` on the main thread and returns when it has run. An exception
// that leaves `work` is raised again in the caller. On the main thread itself
// `work` runs at once.
void Synchronize(std::function<void()> work);

// Main thread only: runs every queued request, each to its end, in order.
// When the queue is empty, first waits up to `timeoutMs` for one to arrive
// (or for WakeWaiter()). Returns whether any request ran. Not re-entrant:
// a call made while a request is running returns false at once.
bool CheckSynchronize(int timeoutMs = 0);

// Ends a CheckSynchronize() wait early (for instance when a thread ends).
void WakeWaiter();

}  // namespace platform::handover
