/*
 * Opens short-lived UDP sockets for tests. One function sends a single datagram to the loopback
 * address. Another binds the wildcard address of a family to occupy a port, and HeldUdpPort owns
 * such a socket for one scope. WithAddress builds the address of either family on its own stack
 * and passes it to a callback, so both functions share one address builder.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Calls `use` with the address of `family` for `port`: loopback or wildcard.
template <typename Use>
auto WithAddress(int family, std::uint16_t port, bool loopback, Use use) {
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        a.sin6_port = htons(port);
        // The address lives only during the call, so use must not keep the pointer; both branches
        // return use's result, which fixes the deduced return type.
        return use(reinterpret_cast<const sockaddr *>(&a), socklen_t(sizeof a));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(port);
    return use(reinterpret_cast<const sockaddr *>(&a), socklen_t(sizeof a));
}

}  // namespace

ssize_t SendLoopbackDatagram(int family, std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const ssize_t sent = WithAddress(family, port, true, [&](const sockaddr *a, socklen_t len) {
        return ::sendto(fd, bytes.data(), bytes.size(), 0, a, len);
    });
    ::close(fd);
    // -1 when either socket or sendto fails; the socket is closed at once, so no reply is ever
    // read.
    return sent;
}

int BindWildcardUdp(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    const int rc = WithAddress(family, port, false, [&](const sockaddr *a, socklen_t len) { return ::bind(fd, a, len); });
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HeldUdpPort::~HeldUdpPort() {
    // fd_ is -1 when the bind failed, and then nothing is closed.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
