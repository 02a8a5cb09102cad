#include "platform/handover.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::handover {

namespace {

// One hand-over: the work it carries and its weight against the bound.
struct Request {
    std::function<void()> work;
    std::size_t weight = 0;
};

struct RequestQueue {
    std::mutex lock;
    std::condition_variable arrived;  // a request was queued
    std::condition_variable room;     // the main thread took a weighed request
    std::deque<Request> requests;
    std::size_t weight = 0;
    std::size_t limit = DefaultQueueLimit;
    int lifted = 0;  // live BoundLifted objects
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
    q.room.notify_all();
    return true;
}

void Run(Request &r) {
    running = true;
    try {
        r.work();
    } catch (...) {
        // Nobody waits for the outcome: the next request runs as usual.
    }
    running = false;
    r.work = nullptr;  // its captures go now, on the main thread
}

// Queues `r` behind the others and wakes the main thread, first waiting until
// the queue has room for it.
void Append(Request r) {
    RequestQueue &q = TheQueue();
    std::function<void()> wake;
    {
        std::unique_lock<std::mutex> guard(q.lock);
        q.room.wait(guard, [&] { return q.lifted > 0 || q.weight == 0 || q.weight + r.weight <= q.limit; });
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

void SetQueueLimit(std::size_t bytes) {
    RequestQueue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.limit = bytes;
    }
    q.room.notify_all();
}

BoundLifted::BoundLifted() {
    RequestQueue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        ++q.lifted;
    }
    q.room.notify_all();
}

BoundLifted::~BoundLifted() {
    RequestQueue &q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    --q.lifted;
}

void Queue(std::function<void()> work, std::size_t size) {
    if (IsMainThread()) {
        try {
            work();
        } catch (...) {
        }
        return;
    }
    Append(Request{std::move(work), size + QueueEntryOverhead});
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread() || running) return false;
    RequestQueue &q = TheQueue();
    if (timeoutMs > 0) {
        std::unique_lock<std::mutex> guard(q.lock);
        q.arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !q.requests.empty(); });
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

}  // namespace platform::handover
