/*
 * Forwards loopback TCP connections to a service on another loopback port, passing each chunk from
 * the service through a hook. The constructor binds port 0 so the system picks a free port, then
 * starts one acceptor thread. For every client, the acceptor connects upstream and starts two Pump
 * threads, one per direction, recording their sockets and threads under the mutex. The destructor
 * stops the acceptor first so no new pumps appear, then shuts every socket down to end the pumps
 * before joining them and closing the sockets.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool SendAll(int fd, const std::string &data) {
    for (std::size_t sent = 0; sent < data.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
        // continues from the new offset.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies one direction until either side ends, then ends both.
void Pump(int from, int to, const TcpProxy::ChunkHook &hook) {
    // A chunk is whatever one recv returns, up to 64 KiB, so the hook sees pieces of the byte
    // stream rather than whole messages.
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        // Zero means the sender closed its side; a negative value includes the shutdown done by
        // the other pump or the destructor.
        if (n <= 0) break;
        std::string chunk(buf, static_cast<std::size_t>(n));
        if (hook) hook(chunk);
        if (!SendAll(to, chunk)) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace

struct TcpProxy::Impl {
    uint16_t upstream;
    ChunkHook hook;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> fds;
    std::vector<std::thread> pumps;
    std::thread acceptor;

    void Accept() {
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            // stopping is checked after accept returns, so a client accepted during shutdown is
            // closed; any accept failure also ends the loop.
            if (client < 0 || stopping) {
                if (client >= 0) ::close(client);
                return;
            }
            int service = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = Loopback(upstream);
            if (::connect(service, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(service);
                ::close(client);
                // A failed upstream connection drops only this client, and the proxy keeps
                // accepting.
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            fds.push_back(client);
            fds.push_back(service);
            // The client-to-service direction gets an empty hook, so only data from the service
            // reaches the hook.
            pumps.emplace_back(Pump, client, service, ChunkHook());
            pumps.emplace_back(Pump, service, client, hook);
        }
    }
};

TcpProxy::TcpProxy(uint16_t upstreamPort, ChunkHook fromService) : impl_(std::make_unique<Impl>()) {
    impl_->upstream = upstreamPort;
    impl_->hook = std::move(fromService);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = Loopback(0);
    socklen_t len = sizeof any;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || ::listen(impl_->listener, 8) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr *>(&any), &len) != 0)
        throw std::runtime_error("proxy: cannot listen");
    // Reads back the port the system chose for the bind to port 0.
    impl_->port = ntohs(any.sin_port);
    impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

TcpProxy::~TcpProxy() {
    // stopping is set before the shutdown, so the acceptor sees it as soon as accept fails.
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);  // wakes the blocked accept
    impl_->acceptor.join();
    ::close(impl_->listener);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Each pump has already ended its recv through the shutdown above, so these joins return.
    for (std::thread &t : impl_->pumps) t.join();
    for (int fd : impl_->fds) ::close(fd);
}

uint16_t TcpProxy::Port() const { return impl_->port; }

}  // namespace testsupport
