#include "platform/handover.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::handover {

namespace {

// One hand-over: the work it carries, and its own done signal and exception,
// so a waiting thread shares nothing with any other request. It lives on the
// stack of the thread that handed it over, which waits until it is done; the
// main thread does not touch it after setting the done signal, so the work's
// captures and the exception are released on the caller's side only.
struct Request {
    std::function<void()> work;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
};

struct Queue {
    std::mutex lock;
    std::condition_variable arrived;  // a request was queued, or WakeWaiter()
    std::deque<Request *> requests;
    bool woken = false;
    std::function<void()> wake;
};

Queue &TheQueue() {
    static Queue q;
    return q;
}

// Set during static initialisation, which runs on the program's first thread.
std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};

// Touched by the main thread only.
bool running = false;

Request *TakeHead() {
    Queue &q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.requests.empty()) return nullptr;
    Request *r = q.requests.front();
    q.requests.pop_front();
    return r;
}

void Run(Request &r) {
    running = true;
    try {
        r.work();
    } catch (...) {
        r.error = std::current_exception();
    }
    running = false;
    // Signalled under the lock: once it is released the caller may return
    // and the request is gone.
    std::lock_guard<std::mutex> guard(r.doneLock);
    r.done = true;
    r.doneSignal.notify_one();
}

}  // namespace

void SetMainThread() { mainThread.store(std::this_thread::get_id()); }

bool IsMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void SetWakeUp(std::function<void()> wake) {
    Queue &q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.wake = std::move(wake);
}

void Synchronize(std::function<void()> work) {
    if (IsMainThread()) {
        work();
        return;
    }
    Request request;
    request.work = std::move(work);
    Queue &q = TheQueue();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.requests.push_back(&request);
        wake = q.wake;
    }
    q.arrived.notify_all();
    if (wake) wake();
    {
        std::unique_lock<std::mutex> guard(request.doneLock);
        request.doneSignal.wait(guard, [&] { return request.done; });
    }
    if (request.error) std::rethrow_exception(request.error);
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread() || running) return false;
    Queue &q = TheQueue();
    if (timeoutMs > 0) {
        std::unique_lock<std::mutex> guard(q.lock);
        if (q.requests.empty() && !q.woken) {
            q.arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return !q.requests.empty() || q.woken; });
        }
        q.woken = false;
    }
    bool ran = false;
    while (Request *r = TakeHead()) {
        Run(*r);
        ran = true;
    }
    return ran;
}

void WakeWaiter() {
    Queue &q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.woken = true;
    }
    q.arrived.notify_all();
}

bool RunningRequest() { return IsMainThread() && running; }

}  // namespace platform::handover
