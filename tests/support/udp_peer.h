// The other end of the relay's UDP listener in tests: a logging program that
// sends datagrams to the loopback address, or another program that holds the
// port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace testsupport {

// Sends one datagram to the loopback address of `family` (AF_INET or
// AF_INET6); returns the number of bytes sent, or -1.
ssize_t SendLoopbackDatagram(int family, std::uint16_t port, std::string_view bytes);

// A UDP socket bound to the wildcard address of `family` (IPv6 only for
// AF_INET6), as another program would hold the port; -1 when the bind fails.
int BindWildcardUdp(int family, std::uint16_t port);

// Holds a port for one scope.
class HeldUdpPort {
public:
    HeldUdpPort(int family, std::uint16_t port) : fd_(BindWildcardUdp(family, port)) {}
    ~HeldUdpPort();
    HeldUdpPort(const HeldUdpPort &) = delete;
    HeldUdpPort &operator=(const HeldUdpPort &) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace testsupport
