// Hand-over of work from other threads to the main thread. A caller queues a
// request that carries its own work, wakes the main thread and waits until the
// main thread has run it. The main thread runs queued requests one at a time,
// in queue order, whenever its event loop (or any modal loop) handles the
// wake-up, and while it waits for listener threads to end.
#pragma once

#include <functional>

namespace platform::handover {

// Marks the calling thread as the main thread. Call once at start-up. Until
// then the thread that ran the program's static initialisation counts as the
// main thread.
void SetMainThread();
bool IsMainThread();

// How a hand-over wakes the main thread: typically posts an event to the main
// event loop whose handler calls CheckSynchronize(). Without one, requests
// run only from CheckSynchronize() calls. It is called on the handing-over
// thread, once per request, after the request has been queued.
void SetWakeUp(std::function<void()> wake);

// Runs `work` on the main thread and returns when it has run. An exception
// that leaves `work` is raised again in the caller. On the main thread itself
// `work` runs at once. No lock is held while the caller waits.
void Synchronize(std::function<void()> work);

// Main thread only: runs every queued request, each to its end, in order.
// When the queue is empty, first waits up to `timeoutMs` for one to arrive
// (or for WakeWaiter()). Returns whether any request ran. Not re-entrant:
// a call made while a request is running returns false at once, and so does
// a call from any other thread.
bool CheckSynchronize(int timeoutMs = 0);

// Ends a CheckSynchronize() wait early (for instance when a thread ends). A
// wake given while nobody waits ends the next wait at once.
void WakeWaiter();

// Main thread only: whether a handed-over request is running right now (so
// CheckSynchronize() would refuse to run another).
bool RunningRequest();

}  // namespace platform::handover
