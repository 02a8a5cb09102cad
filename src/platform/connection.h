// One connection of a post: name lookup, TCP connect and, for https, the TLS
// 1.2 handshake, each within the post's time limits; then the request's
// bytes out and the reply's bytes in. Every failure is thrown as the
// exception the operator sees.
#pragma once

#include "platform/url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

using SteadyClock = std::chrono::steady_clock;

// The limits of one post: the connect limit covers lookup and connect
// together, each socket read or write has its own (the handshake's may
// differ), and nothing goes on past the post's deadline.
struct PostLimits {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds io{30000};
    std::chrono::milliseconds handshakeIo{30000};
    SteadyClock::time_point deadline;

    // `own` from now, cut short by the deadline.
    SteadyClock::time_point Until(std::chrono::milliseconds own) const;
};

// Throws the operator's exception for a failed socket or TLS operation: a
// time limit, a TLS error, a system error number, or another library error.
[[noreturn]] void ThrowSocketError(const boost::system::error_code &ec);

struct TlsSettings {
    bool verifyPeer = true;
};

// The process keeps one TLS context per set of settings, made at its first
// use: TLS 1.2 alone is offered, the trusted certificates are loaded once,
// and sessions are never resumed (no ticket, no session id), so each
// handshake is a full one.
boost::asio::ssl::context &SharedTlsContext(const TlsSettings &settings);

class Connection {
public:
    // Lookup, connect and handshake; an IP literal needs no lookup. The
    // lookup runs on a thread of its own that is abandoned, not waited for,
    // when the connect limit runs out first.
    Connection(boost::asio::io_context &io, const Url &url, const TlsSettings &tls, const PostLimits &limits);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const Url &Address() const;
    // True while the peer has neither closed nor sent anything since the
    // last reply: only then may another request go on this connection.
    bool Idle() const;
    void Write(const std::string &bytes);
    // At most `size` bytes; 0 once the peer has closed its side.
    std::size_t ReadSome(char *buf, std::size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
