#include "platform/udpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sock_diag.h>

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
    std::thread thread;
    TIdUDPServer::ReadHandler handler;
    TIdUDPServer::DropHandler dropped;
    std::uint32_t dropsSeen = 0;  // the system's drop count last reported
};

enum class Received { Datagram, Dropped, Interrupted, Nothing };

// Reports the datagrams that the system has dropped for the socket since the
// last report, given its running count of drops.
void ReportDrops(Listener &l, std::uint32_t count) {
    const std::uint32_t lost = count - l.dropsSeen;  // the count wraps around
    if (lost == 0) return;
    l.dropsSeen = count;
    try {
        if (l.dropped) l.dropped(lost);
    } catch (...) {
    }
}

// Receives one datagram without waiting and passes it to the read handler,
// after reporting the drops the system counted before it arrived.
Received ReceiveOne(Listener &l, std::vector<std::uint8_t> &buffer) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(l.fd, &msg, MSG_DONTWAIT);
    // Any failure but an interruption: nothing (more) to take.
    if (got < 0) return errno == EINTR ? Received::Interrupted : Received::Nothing;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t count;
            std::memcpy(&count, CMSG_DATA(c), sizeof count);
            ReportDrops(l, count);
        }
    }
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

// Drops counted after the last datagram that arrived show with no datagram
// to carry them: the socket's own count tells of them before it closes.
void ReportDropsAtClose(Listener &l) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(l.fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 && len > SK_MEMINFO_DROPS * sizeof(std::uint32_t))
        ReportDrops(l, info[SK_MEMINFO_DROPS]);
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
        ReportDropsAtClose(l);
    }
    ::close(l.fd);
    l.fd = -1;
}

// Opens and binds the socket of one binding; throws with nothing left open.
int OpenBound(const Binding &b) {
    int fd = ::socket(b.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketErrorFromErrno(errno);
    auto fail = [fd](int err) {
        ::close(fd);
        return SocketErrorFromErrno(err);
    };

    // A refusal or a smaller grant leaves the system's own size.
    int wanted = ReceiveBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    // Each datagram carries the system's count of drops on the socket.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) throw fail(errno);

    int off = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) throw fail(errno);

    int rc;
    if (b.family == AF_INET6) {
        // IPv6 traffic only, so that the IPv4 socket can hold the same port.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) throw fail(errno);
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
        ::close(fd);
        throw EIdCouldNotBindSocket();
    }
    return fd;
}

// The port a bound socket holds.
int BoundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

using Listeners = std::vector<std::unique_ptr<Listener>>;

// Ends every listener: all are told to stop first, so none waits for
// another's end, then each is awaited and whatever it left open is closed.
// A listener that waits for room in the hand-over queue goes on meanwhile.
void EndAll(Listeners &listeners) {
    handover::BoundLifted lifted;
    for (auto &l : listeners) {
        l->stop.store(true);
        if (l->wakeFd >= 0) {
            std::uint64_t one = 1;
            ssize_t w = ::write(l->wakeFd, &one, sizeof one);
            (void)w;  // the thread still notices the stop within one wait
        }
    }
    for (auto &l : listeners) {
        if (l->thread.joinable()) l->thread.join();
        if (l->fd >= 0) ::close(l->fd);
        if (l->wakeFd >= 0) ::close(l->wakeFd);
        l->fd = l->wakeFd = -1;
    }
    listeners.clear();
}

}  // namespace

struct TIdUDPServer::Impl {
    std::vector<Binding> bindings;
    Listeners listeners;  // in start order
    std::atomic<bool> active{false};

    void Start(int defaultPort, const ReadHandler &handler, const DropHandler &dropped);
    void Stop();
};

void TIdUDPServer::Impl::Start(int defaultPort, const ReadHandler &handler, const DropHandler &dropped) {
    if (bindings.empty()) {
        bindings.push_back({AF_INET, defaultPort});
        if (SystemHasIPv6()) bindings.push_back({AF_INET6, defaultPort});
    }
    const std::vector<Binding> asBefore = bindings;
    Listeners started;
    try {
        // Every socket bound before any thread starts, so a failed bind
        // leaves no datagram taken in.
        for (size_t i = 0; i < bindings.size(); ++i) {
            auto l = std::make_unique<Listener>();
            l->handler = handler;
            l->dropped = dropped;
            started.push_back(std::move(l));
            started.back()->fd = OpenBound(bindings[i]);
            // Port 0: the system picks one at the first bind; it stays the
            // binding's port, and the other family's binding takes it too.
            if (bindings[i].port == 0) {
                const int port = BoundPort(started.back()->fd);
                for (size_t j = i; j < bindings.size(); ++j)
                    if (bindings[j].port == 0) bindings[j].port = port;
            }
        }
        for (auto &l : started) {
            l->wakeFd = ::eventfd(0, EFD_CLOEXEC);
            if (l->wakeFd < 0) throw SocketErrorFromErrno(errno);
        }
        for (auto &l : started) {
            Listener *raw = l.get();
            try {
                l->thread = std::thread([raw] { Listen(*raw); });
            } catch (const std::system_error &e) {
                throw SocketErrorFromErrno(e.code().value());
            }
        }
    } catch (...) {
        // A socket nobody reads would swallow what is sent to the port.
        EndAll(started);
        bindings = asBefore;
        throw;
    }
    listeners = std::move(started);
    active.store(true);
}

void TIdUDPServer::Impl::Stop() {
    EndAll(listeners);
    active.store(false);
}

TIdUDPServer::TIdUDPServer() : impl_(std::make_unique<Impl>()) {}

TIdUDPServer::~TIdUDPServer() {
    if (impl_->active.load()) impl_->Stop();
}

bool TIdUDPServer::Active() const { return impl_->active.load(); }

void TIdUDPServer::SetActive(bool value) {
    if (value == impl_->active.load()) return;
    if (value)
        impl_->Start(DefaultPort, OnUDPRead, OnDropped);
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
