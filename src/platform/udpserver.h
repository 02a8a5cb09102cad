// The UDP listener: one socket per binding (IPv4 0.0.0.0 and, where the
// system has IPv6, ::), one listener thread per socket, each calling the read
// handler on its own thread once per received datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class TIdUDPServer {
public:
    // Called on a listener thread with exactly the datagram's bytes; the next
    // datagram of that socket is received only after it returns. Exceptions
    // leaving it are dropped and the thread goes on listening. The handler in
    // place when the listener starts is the one its threads call until the
    // stop.
    using ReadHandler = std::function<void(const std::vector<std::uint8_t> &data)>;

    TIdUDPServer();
    ~TIdUDPServer();  // stops like SetActive(false) when still active
    TIdUDPServer(const TIdUDPServer &) = delete;
    TIdUDPServer &operator=(const TIdUDPServer &) = delete;

    ReadHandler OnUDPRead;
    int DefaultPort = 0;
    static constexpr size_t BufferSize = 8192;

    bool Active() const;

    // true: creates the bindings on the first start, opens and binds one
    // socket per binding (a larger receive buffer asked for, SO_REUSEADDR 0;
    // IPv6 only on the IPv6 socket) and starts the listener threads. A failed
    // bind closes every socket of the start and throws EIdCouldNotBindSocket;
    // a socket that cannot be opened throws EIdSocketError. false: stops the
    // threads one after another (each told to stop, then it passes what waits
    // in its socket to the read handler and closes it; awaited while the main
    // thread runs hand-overs, and every hand-over queued by then runs before
    // the stop returns). Writing the current value does nothing.
    void SetActive(bool value);

    // For tests and diagnostics.
    size_t BindingCount() const;
    size_t ThreadCount() const;
    // The port of each binding, in binding order (IPv4 first).
    std::vector<int> BindingPorts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
