#include "platform/handover.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::handover {

namespace {

// The done signal and exception of a request whose caller waits for it. It
// lives on the stack of that caller; the main thread does not touch it after
// setting the done signal.
struct Waiter {
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
};

// One hand-over: the work it carries and, when its caller waits, the caller's
// own done signal, so a waiting thread shares nothing with any other request.
struct Request {
    std::function<void()> work;
    Waiter *waiter = nullptr;  // null: nobody waits, an exception is dropped
    std::size_t weight = 0;    // counted against the queue's bound
};

struct RequestQueue {
    std::mutex lock;
    std::condition_variable arrived;  // a request was queued, or WakeWaiter()
    std::condition_variable room;     // the main thread took a weighed request
    std::deque<Request> requests;
    std::size_t weight = 0;
    std::size_t limit = DefaultQueueLimit;
    bool woken = false;
    std::function<void()> wake;
};

RequestQueue &TheQueue() {
    static RequestQueue q;
    return q;
}

// Set during static initialisation, which runs on the program's first thread.
std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};

// Touched by the main thread only.
bool running = false;

// Takes the head request; false when the queue is empty.
bool TakeHead(Request &out) {
    RequestQueue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.requests.empty()) return false;
        out = std::move(q.requests.front());
        q.requests.pop_front();
        q.weight -= out.weight;
    }
    if (out.weight) q.room.notify_all();
    return true;
}

void Run(Request &r) {
    running = true;
    std::exception_ptr error;
    try {
        r.work();
    } catch (...) {
        error = std::current_exception();
    }
    running = false;
    // The work's captures go now, on the main thread, before the caller may
    // return.
    r.work = nullptr;
    if (!r.waiter) return;
    // Signalled under the lock: once it is released the caller may return
    // and its waiter is gone.
    std::lock_guard<std::mutex> guard(r.waiter->doneLock);
    r.waiter->error = std::move(error);
    r.waiter->done = true;
    r.waiter->doneSignal.notify_one();
}

// Queues `r` behind the others and wakes the main thread. With a weight, first
// waits until the queue has room for it.
void Append(Request r) {
    RequestQueue &q = TheQueue();
    std::function<void()> wake;
    {
        std::unique_lock<std::mutex> guard(q.lock);
        if (r.weight)
            q.room.wait(guard, [&] { return q.weight == 0 || q.weight + r.weight <= q.limit; });
        q.weight += r.weight;
        q.requests.push_back(std::move(r));
        wake = q.wake;
    }
    q.arrived.notify_all();
    if (wake) wake();
}

}  // namespace

void SetMainThread() { mainThread.store(std::this_thread::get_id()); }

bool IsMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void SetWakeUp(std::function<void()> wake) {
    RequestQueue &q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.wake = std::move(wake);
}

void Synchronize(std::function<void()> work) {
    if (IsMainThread()) {
        work();
        return;
    }
    Waiter waiter;
    Append(Request{std::move(work), &waiter, 0});
    {
        std::unique_lock<std::mutex> guard(waiter.doneLock);
        waiter.doneSignal.wait(guard, [&] { return waiter.done; });
    }
    if (waiter.error) std::rethrow_exception(waiter.error);
}

void SetQueueLimit(std::size_t bytes) {
    RequestQueue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.limit = bytes;
    }
    q.room.notify_all();
}

void Queue(std::function<void()> work, std::size_t size) {
    if (IsMainThread()) {
        try {
            work();
        } catch (...) {
        }
        return;
    }
    Append(Request{std::move(work), nullptr, size + QueueEntryOverhead});
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread() || running) return false;
    RequestQueue &q = TheQueue();
    if (timeoutMs > 0) {
        std::unique_lock<std::mutex> guard(q.lock);
        if (q.requests.empty() && !q.woken) {
            q.arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return !q.requests.empty() || q.woken; });
        }
        q.woken = false;
    }
    bool ran = false;
    Request r;
    while (TakeHead(r)) {
        Run(r);
        ran = true;
    }
    return ran;
}

bool RunNext() {
    if (!IsMainThread() || running) return false;
    Request r;
    if (!TakeHead(r)) return false;
    Run(r);
    RequestQueue &q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    return !q.requests.empty();
}

void WakeWaiter() {
    RequestQueue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.woken = true;
    }
    q.arrived.notify_all();
}

bool RunningRequest() { return IsMainThread() && running; }

}  // namespace platform::handover
