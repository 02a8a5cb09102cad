// Hand-over of work from other threads to the main thread. A caller queues a
// request that carries its own work, wakes the main thread and goes straight
// on. The main thread runs queued requests one at a time, in queue order,
// when its event loop (or any modal loop) handles the wake-up, or when it
// asks for every queued request at once (a stop takes its backlog so).
#pragma once

#include <cstddef>
#include <functional>

namespace platform::handover {

// Marks the calling thread as the main thread. Call once at start-up. Until
// then the thread that ran the program's static initialisation counts as the
// main thread.
void SetMainThread();
bool IsMainThread();

// How a hand-over wakes the main thread: typically posts an event to the main
// event loop whose handler calls RunNext(). Without one, requests run only
// from RunNext() or CheckSynchronize(). It is called on the handing-over
// thread, once per request, after the request has been queued.
void SetWakeUp(std::function<void()> wake);

// The most that the queued requests may weigh together. Each weighs the size
// its caller gives plus QueueEntryOverhead, so a flood of empty requests is
// bounded too.
constexpr std::size_t DefaultQueueLimit = std::size_t(32) << 20;
constexpr std::size_t QueueEntryOverhead = 128;
// Changes the bound (tests use a small one). Takes effect for later Queue()
// calls.
void SetQueueLimit(std::size_t bytes);

// While one of these lives, the bound is lifted: a caller that waits for room
// goes on at once, and no new one waits. A stop uses it so that listeners
// taking in their sockets' last datagrams never wait for the main thread,
// which is busy stopping them.
class BoundLifted {
public:
    BoundLifted();
    ~BoundLifted();
    BoundLifted(const BoundLifted &) = delete;
    BoundLifted &operator=(const BoundLifted &) = delete;
};

// Queues `work` for the main thread and returns without waiting for it to
// run; `size` is what the request keeps in memory (its text). While the queued
// requests would weigh more than the bound with this one, the caller first
// waits for the main thread to take some (a request alone in the queue is
// always taken). An exception that leaves `work` is dropped. On the main
// thread itself `work` runs at once, its exception dropped as well.
void Queue(std::function<void()> work, std::size_t size);

// Main thread only: runs every queued request, each to its end, in order,
// including those queued while it runs. When the queue is empty, first waits
// up to `timeoutMs` for one to arrive. Returns whether any request ran. Not
// re-entrant: a call made while a request is running returns false at once,
// and so does a call from any other thread.
bool CheckSynchronize(int timeoutMs = 0);

// Main thread only: runs the request at the head of the queue, if any, and
// returns whether more are queued after it; false, running nothing, while a
// request is running or off the main thread. Lets the event loop handle its
// own events between two requests.
bool RunNext();

}  // namespace platform::handover
