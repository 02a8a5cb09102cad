// A loopback TCP proxy in front of a test service, for peers that misbehave
// below HTTP: each chunk the service sends goes through a hook (which may
// alter it or hold it back a while) before it reaches the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace testsupport {

class TcpProxy {
public:
    // Called on the proxy's own thread for each chunk from the service.
    using ChunkHook = std::function<void(std::string &chunk)>;

    TcpProxy(uint16_t upstreamPort, ChunkHook fromService);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    uint16_t Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
