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
    // Called on a listener thread when the system has dropped datagrams for
    // that socket (its receive buffer was full), with the number dropped
    // since the last call for the same socket: before the first datagram
    // received after the loss, or when the socket is closed. Exceptions
    // leaving it are dropped. Fixed at the start like the read handler.
    using DropHandler = std::function<void(std::uint32_t lost)>;

    TIdUDPServer();
    ~TIdUDPServer();  // stops like SetActive(false) when still active
    TIdUDPServer(const TIdUDPServer &) = delete;
    TIdUDPServer &operator=(const TIdUDPServer &) = delete;

    ReadHandler OnUDPRead;
    DropHandler OnDropped;
    int DefaultPort = 0;
    static constexpr size_t BufferSize = 8192;

    bool Active() const;

    // true: creates the bindings on the first start, opens and binds one
    // socket per binding (a larger receive buffer asked for, the system's
    // drop counter asked for, SO_REUSEADDR 0; IPv6 only on the IPv6 socket)
    // and starts one listener thread per socket. A failed bind throws
    // EIdCouldNotBindSocket; a socket that cannot be opened, or a listener
    // whose thread or wake-up cannot be made, throws EIdSocketError; either
    // way nothing of the start stays open or running.
    // false: tells every listener to stop at once; each passes what already
    // waits in its socket to the read handler and closes the socket. Returns
    // once all have ended; the hand-over queue's bound is lifted meanwhile,
    // so no listener waits for the main thread, and the stop runs none of
    // the hand-overs. Writing the current value does nothing.
    void SetActive(bool value);

    // For tests and diagnostics.
    size_t BindingCount() const;
    size_t ThreadCount() const;
    // The port of each binding, in binding order (IPv4 first). A binding made
    // with port 0 holds the port the system picked at its first start, the
    // same for both families.
    std::vector<int> BindingPorts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
