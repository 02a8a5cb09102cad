#include "platform/udpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/exceptions.h"
#include "platform/handover.h"

namespace platform {

namespace {

constexpr int WaitMs = 1000;  // longest single wait of a listener for a datagram
// Asked of the system for each socket, so that a burst that comes while the
// listener waits for room in the hand-over queue still finds space; the
// system may grant less.
constexpr int ReceiveBufferBytes = 4 << 20;
// The most datagrams a stopping listener still takes from its socket: more
// than the largest receive buffer holds.
constexpr int MaxTakenAtStop = 1 << 16;

bool SystemHasIPv6() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

struct Binding {
    int family;
    int port;
};

// One bound socket and the thread that listens on it. The thread closes its
// socket when it ends; a socket without a thread is closed by the stop. The
// socket is never closed while another thread may still poll it, so its
// number cannot be reused under a running listener.
struct Listener {
    int fd = -1;
    int wakeFd = -1;  // eventfd: written once by the stop to end the wait at once
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread thread;
    TIdUDPServer::ReadHandler handler;
};

enum class Received { Datagram, Dropped, Interrupted, Nothing };

// Receives one datagram without waiting and passes it to the read handler.
Received ReceiveOne(Listener &l, std::vector<std::uint8_t> &buffer) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(l.fd, &msg, MSG_DONTWAIT);
    // Any failure but an interruption: nothing (more) to take.
    if (got < 0) return errno == EINTR ? Received::Interrupted : Received::Nothing;
    // The system cuts a datagram longer than the buffer to fit; such a
    // datagram is dropped whole.
    if (msg.msg_flags & MSG_TRUNC) return Received::Dropped;
    std::vector<std::uint8_t> data(buffer.begin(), buffer.begin() + got);
    try {
        if (l.handler) l.handler(data);
    } catch (...) {
        // Nobody listens for the handler's failures; the next datagram is
        // received as usual.
    }
    return Received::Datagram;
}

void Listen(Listener &l) {
    std::vector<std::uint8_t> buffer(TIdUDPServer::BufferSize);
    pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.wakeFd, POLLIN, 0}};
    bool socketGone = false;
    while (!l.stop.load()) {
        int n = ::poll(fds, 2, WaitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            socketGone = true;  // the wait itself failed: end without a report
            break;
        }
        if (l.stop.load()) break;
        if (n == 0) continue;
        short ev = fds[0].revents;
        if (ev & (POLLNVAL | POLLHUP)) {
            socketGone = true;
            break;
        }
        if (ev & (POLLIN | POLLERR)) ReceiveOne(l, buffer);  // a failed receive drops the datagram
    }
    // Told to stop: what already waits in the socket reached this machine
    // before the stop, so it is taken in rather than discarded with the
    // socket. A sender that never pauses cannot hold the stop up for long.
    if (!socketGone) {
        for (int taken = 0; taken < MaxTakenAtStop; ++taken)
            if (ReceiveOne(l, buffer) == Received::Nothing) break;
    }
    ::close(l.fd);
    l.fd = -1;
    l.ended.store(true);
    handover::WakeWaiter();
}

}  // namespace

struct TIdUDPServer::Impl {
    std::vector<Binding> bindings;
    std::vector<std::unique_ptr<Listener>> listeners;  // in start order
    std::atomic<bool> active{false};
    bool stopping = false;

    void Start(int defaultPort, const ReadHandler &handler);
    void Stop();
};

void TIdUDPServer::Impl::Start(int defaultPort, const ReadHandler &handler) {
    if (bindings.empty()) {
        bindings.push_back({AF_INET, defaultPort});
        if (SystemHasIPv6()) bindings.push_back({AF_INET6, defaultPort});
    }

    std::vector<int> opened;
    auto closeAll = [&] {
        for (int fd : opened) ::close(fd);
        opened.clear();
    };
    for (const Binding &b : bindings) {
        int fd = ::socket(b.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int err = errno;
            closeAll();
            throw SocketErrorFromErrno(err);
        }
        opened.push_back(fd);

        // A refusal or a smaller grant leaves the system's own size.
        int wanted = ReceiveBufferBytes;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);

        int off = 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
            int err = errno;
            closeAll();
            throw SocketErrorFromErrno(err);
        }

        int rc;
        if (b.family == AF_INET6) {
            // IPv6 traffic only, so that the IPv4 socket can hold the same port.
            int on = 1;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
                int err = errno;
                closeAll();
                throw SocketErrorFromErrno(err);
            }
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<std::uint16_t>(b.port));
            rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<std::uint16_t>(b.port));
            rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc != 0) {
            closeAll();
            throw EIdCouldNotBindSocket();
        }
    }

    for (int fd : opened) {
        auto l = std::make_unique<Listener>();
        l->fd = fd;
        l->handler = handler;
        l->wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (l->wakeFd >= 0) {
            try {
                Listener *raw = l.get();
                l->thread = std::thread([raw] { Listen(*raw); });
            } catch (const std::system_error &) {
                // No thread: the socket stays bound and unread until the stop.
            }
        }
        if (!l->thread.joinable()) l->ended.store(true);
        listeners.push_back(std::move(l));
    }
    active.store(true);
}

void TIdUDPServer::Impl::Stop() {
    stopping = true;
    for (auto &l : listeners) {
        l->stop.store(true);
        if (l->wakeFd >= 0) {
            std::uint64_t one = 1;
            ssize_t w = ::write(l->wakeFd, &one, sizeof one);
            (void)w;  // the thread still notices the stop within one wait
        }
        if (l->thread.joinable()) {
            // A listener thread may be waiting for the main thread to run its
            // hand-over; when the stop runs on the main thread it keeps
            // running hand-overs until the thread has ended, so the two never
            // wait for each other. The ending thread wakes this wait.
            if (handover::IsMainThread() && !handover::RunningRequest()) {
                while (!l->ended.load()) handover::CheckSynchronize(100);
            }
            l->thread.join();
        }
        if (l->fd >= 0) ::close(l->fd);
        if (l->wakeFd >= 0) ::close(l->wakeFd);
        l->fd = l->wakeFd = -1;
    }
    // What the last listeners took in just before they ended.
    if (handover::IsMainThread()) handover::CheckSynchronize(0);
    listeners.clear();
    active.store(false);
    stopping = false;
}

TIdUDPServer::TIdUDPServer() : impl_(std::make_unique<Impl>()) {}

TIdUDPServer::~TIdUDPServer() {
    if (impl_->active.load() && !impl_->stopping) impl_->Stop();
}

bool TIdUDPServer::Active() const { return impl_->active.load(); }

void TIdUDPServer::SetActive(bool value) {
    if (value == impl_->active.load() || impl_->stopping) return;
    if (value)
        impl_->Start(DefaultPort, OnUDPRead);
    else
        impl_->Stop();
}

size_t TIdUDPServer::BindingCount() const { return impl_->bindings.size(); }

size_t TIdUDPServer::ThreadCount() const {
    size_t n = 0;
    for (const auto &l : impl_->listeners)
        if (l->thread.joinable()) ++n;
    return n;
}

std::vector<int> TIdUDPServer::BindingPorts() const {
    std::vector<int> ports;
    for (const Binding &b : impl_->bindings) ports.push_back(b.port);
    return ports;
}

}  // namespace platform
