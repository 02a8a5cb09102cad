/*
 * Opens one client connection and turns every network failure into the platform's exception types.
 * The constructor resolves the host, skipping the lookup for an IP literal. It connects over TCP
 * and, for a TLS URL, runs a handshake with a context shared across the process. Each operation is
 * started asynchronously and then driven on the caller's thread by Await, which runs the
 * io_context one handler at a time until that operation completes, so every public call blocks.
 * LimitedStream sets a new expiry before each read or write, and PostLimits::Until caps each
 * expiry at the post's deadline.
 */
#include "platform/connection.h"

#include "platform/exceptions.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

// For the SSL category, ec.value() is an OpenSSL packed error code; its reason string is used when
// OpenSSL knows one, otherwise the error_code's own message.
[[noreturn]] void ThrowSslError(const char *prefix, const error_code &ec) {
    const char *reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    throw EIdOSSLConnectError(std::string(prefix) + (reason ? reason : ec.message()));
}

// stream_truncated means the peer closed TCP without a TLS close_notify; it is treated the same as
// a clean end of stream.
bool IsEof(const error_code &ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

// --- name lookup -------------------------------------------------------------

struct LookupResult {
    // Shared through a shared_ptr between the waiting caller and the resolver thread; every field
    // is written and read only under this mutex, and finished is what the waiter's predicate
    // tests.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int eai = 0, err = 0;
    std::vector<tcp::endpoint> endpoints;
};

// getaddrinfo gets no service, so the port is set on each endpoint afterwards.
void RunLookup(const std::shared_ptr<LookupResult> &result, const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int eai = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // Read straight after the call, because for EAI_SYSTEM the detail is only in errno.
    int err = errno;
    std::vector<tcp::endpoint> endpoints;
    // The loop condition yields no endpoints on a failed lookup; families other than IPv4 and IPv6
    // are skipped, so the copy below only sees those two address structures.
    for (addrinfo *a = list; eai == 0 && a; a = a->ai_next) {
        tcp::endpoint ep;
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.port(port);
        endpoints.push_back(ep);
    }
    if (list) freeaddrinfo(list);
    // The result is published under the lock even if the waiter has already given up; the
    // shared_ptr keeps it alive until this thread returns.
    std::lock_guard<std::mutex> lock(result->mutex);
    result->eai = eai;
    result->err = err;
    result->endpoints = std::move(endpoints);
    result->finished = true;
    result->done.notify_all();
}

// The system's resolver may take far longer than the post may; its thread
// owns its half of the result and ends on its own when abandoned.
std::vector<tcp::endpoint> Lookup(const std::string &host, uint16_t port, SteadyClock::time_point until) {
    error_code ec;
    // make_address succeeds only for an address literal, which becomes the single endpoint without
    // starting a thread.
    asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) return {tcp::endpoint(literal, port)};
    auto result = std::make_shared<LookupResult>();
    std::thread(RunLookup, result, host, port).detach();
    std::unique_lock<std::mutex> lock(result->mutex);
    // wait_until returns false when `until` passes while finished is still false; the detached
    // thread keeps running and later writes into the result nobody reads.
    if (!result->done.wait_until(lock, until, [&] { return result->finished; })) throw SocketTimedOut();
    if (result->eai != 0) throw SocketErrorFromLookup(result->eai, result->err);
    // A successful lookup that returned only non-IP families is reported as a name with no data.
    if (result->endpoints.empty()) throw SocketErrorFromLookup(EAI_NODATA, 0);
    return result->endpoints;
}

// --- running one operation on the client's I/O context ----------------------

struct Completion {
    std::optional<error_code> *ec;
    std::size_t *n;
    void operator()(error_code e) { *ec = e; }
    void operator()(error_code e, std::size_t k) { *ec = e, *n = k; }
    void operator()(error_code e, const tcp::endpoint &) { *ec = e; }
};

// `start` launches the operation with a Completion. restart() clears the stopped state left by the
// previous run, and run_one runs handlers until ec is set.
template <class Start>
std::pair<error_code, std::size_t> Await(asio::io_context &io, Start &&start) {
    std::optional<error_code> ec;
    std::size_t n = 0;
    start(Completion{&ec, &n});
    io.restart();
    while (!ec && io.run_one() != 0) {
    }
    // If run_one returns 0 because no work is left before the completion fires, the result is
    // operation_aborted with n = 0.
    return {ec.value_or(asio::error::operation_aborted), n};
}

// Bundles the constructor's arguments so ssl::stream, which forwards one argument to its next
// layer, can build a LimitedStream.
struct StreamArgs {
    asio::io_context &io;
    const PostLimits &limits;
};

// A TCP stream whose every read and write, the handshake's included, gets
// its own time limit, computed when it starts.
class LimitedStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using lowest_layer_type = tcp::socket;

    explicit LimitedStream(StreamArgs args) : tcp_(args.io), limits_(args.limits) {}

    executor_type get_executor() { return tcp_.get_executor(); }
    // ssl::stream reaches the underlying socket through lowest_layer.
    lowest_layer_type &lowest_layer() { return tcp_.socket(); }
    beast::tcp_stream &Tcp() { return tcp_; }
    void SetIoLimit(milliseconds limit) { ioLimit_ = limit; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers &buffers, Handler &&handler) {
        // The expiry is recomputed at each call. With ioLimit_ 30000 ms and the deadline 5 s away,
        // this read expires in 5 s. The handshake's own reads and writes pass through here too, so
        // they get the handshake limit.
        tcp_.expires_at(limits_.Until(ioLimit_));
        return tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers &buffers, Handler &&handler) {
        tcp_.expires_at(limits_.Until(ioLimit_));
        return tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    beast::tcp_stream tcp_;
    const PostLimits &limits_;
    // Zero until SetIoLimit; Connect sets its expiry on the TCP stream directly and does not use
    // this.
    milliseconds ioLimit_{0};
};

}  // namespace

// The order matters: beast's timeout is checked first, then OpenSSL errors, then system errno
// values, which map to the numbered socket errors; anything else gets the generic "Socket Error #"
// text.
void ThrowSocketError(const error_code &ec) {
    if (ec == beast::error::timeout) throw SocketTimedOut();
    if (ec.category() == asio::error::get_ssl_category()) ThrowSslError("Error connecting with SSL.\r\n", ec);
    if (ec.category() == asio::error::get_system_category()) throw SocketErrorFromErrno(ec.value());
    throw EIdSocketError(ec.value(), "Socket Error # " + std::to_string(ec.value()) + "\r\n" + ec.message() + ".");
}

// With own = 10000 ms and the deadline 3 s away, the result is now + 3 s.
SteadyClock::time_point PostLimits::Until(milliseconds own) const {
    return std::min(SteadyClock::now() + own, deadline);
}

// Two slots indexed by verifyPeer, each built once under the mutex and never freed, so the
// returned reference stays valid for the process.
ssl::context &SharedTlsContext(const TlsSettings &settings) {
    static std::mutex mutex;
    static std::unique_ptr<ssl::context> contexts[2];  // without and with peer verification
    std::lock_guard<std::mutex> lock(mutex);
    auto &slot = contexts[settings.verifyPeer ? 1 : 0];
    if (slot) return *slot;
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX *ctx = tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // No tickets and no session cache, so no session can be resumed.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (settings.verifyPeer) {
        // The system's trusted certificates are loaded only into the verifying context.
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    slot = std::move(tls);
    return *slot;
}

// The constructor sets exactly one of plain and secure.
struct Connection::Impl {
    asio::io_context &io;
    Url url;
    const PostLimits &limits;
    std::unique_ptr<LimitedStream> plain;
    std::unique_ptr<ssl::stream<LimitedStream>> secure;

    Impl(asio::io_context &i, const Url &u, const PostLimits &l) : io(i), url(u), limits(l) {}

    // The LimitedStream underneath whichever stream is set.
    LimitedStream &Stream() { return secure ? secure->next_layer() : *plain; }

    // The connect does not go through LimitedStream, so the expiry is set here. The range overload
    // tries the endpoints in order until one connects.
    void Connect(const std::vector<tcp::endpoint> &endpoints, SteadyClock::time_point until) {
        beast::tcp_stream &tcp = Stream().Tcp();
        tcp.expires_at(until);
        auto [ec, n] = Await(io, [&](auto h) { tcp.async_connect(endpoints, h); });
        if (ec) ThrowSocketError(ec);
        error_code ignored;
        // Turning off Nagle's delay is best effort; a failure is ignored.
        tcp.socket().set_option(tcp::no_delay(true), ignored);
    }

    void Handshake(bool verify);
};

// Configures the SSL object before the handshake: SNI is set only for a name. With verification,
// an IP literal is checked against the certificate's IP entries and a name against its host names,
// with partial wildcards refused.
void Connection::Impl::Handshake(bool verify) {
    SSL *s = secure->native_handle();
    error_code notIp;
    // notIp holds an error exactly when the host is not an address literal.
    asio::ip::make_address(url.host, notIp);
    // Server names go in SNI; address literals may not.
    if (notIp) SSL_set_tlsext_host_name(s, url.host.c_str());
    if (verify && !notIp) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str());
    if (verify && notIp) {
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(s), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(s, url.host.c_str());
    }
    auto [ec, n] = Await(io, [&](auto h) { secure->async_handshake(ssl::stream_base::client, h); });
    if (!ec) return;
    // An end of stream or unspecified system error during the handshake is reported as a
    // protocol-violating EOF rather than as a socket error.
    if (IsEof(ec) || ec == ssl::error::unspecified_system_error)
        throw EIdOSSLConnectError("Error connecting with SSL.\r\nEOF was observed that violates the protocol");
    // Timeouts and system errors go through the general mapping.
    if (ec.category() != asio::error::get_ssl_category()) ThrowSocketError(ec);
    const char *reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    std::string text = reason ? reason : ec.message();
    long verifyResult = SSL_get_verify_result(s);
    // When the handshake failed because verification failed, the verifier's own reason is appended
    // in parentheses.
    if (verifyResult != X509_V_OK &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
        text += std::string(" (") + X509_verify_cert_error_string(verifyResult) + ")";
    throw EIdOSSLConnectError("Error connecting with SSL.\r\n" + text);
}

Connection::Connection(asio::io_context &io, const Url &url, const TlsSettings &tls, const PostLimits &limits)
    : impl_(std::make_unique<Impl>(io, url, limits)) {
    // Computed once, so lookup and connect share one budget. With connect 10000 ms and a lookup
    // that takes 4 s, the connect has the remaining 6 s, or less if the deadline is nearer.
    SteadyClock::time_point connectUntil = limits.Until(limits.connect);
    std::vector<tcp::endpoint> endpoints = Lookup(url.host, url.port, connectUntil);
    if (url.Tls()) impl_->secure = std::make_unique<ssl::stream<LimitedStream>>(StreamArgs{io, limits}, SharedTlsContext(tls));
    else impl_->plain = std::make_unique<LimitedStream>(StreamArgs{io, limits});
    impl_->Connect(endpoints, connectUntil);
    if (url.Tls()) {
        // The handshake's reads and writes use handshakeIo; every later operation uses io.
        impl_->Stream().SetIoLimit(limits.handshakeIo);
        impl_->Handshake(tls.verifyPeer);
    }
    impl_->Stream().SetIoLimit(limits.io);
}

// Shuts down and closes the TCP socket with errors ignored; no TLS close_notify is sent.
Connection::~Connection() {
    error_code ignored;
    tcp::socket &sock = impl_->Stream().Tcp().socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

const Url &Connection::Address() const { return impl_->url; }

bool Connection::Idle() const {
    if (impl_->secure) {
        SSL *s = impl_->secure->native_handle();
        // Decrypted bytes held by OpenSSL, or raw bytes waiting in its read BIO, mean the peer has
        // sent something even if the socket itself is empty.
        if (SSL_pending(s) > 0 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0) return false;
    }
    pollfd p{impl_->Stream().Tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    // A zero timeout makes poll only check: 0 means nothing to read and no hang-up. Data, a
    // hang-up or a poll error all count as not idle.
    return ::poll(&p, 1, 0) == 0;
}

void Connection::Write(const std::string &bytes) {
    // async_write keeps writing until every byte is sent or an error occurs.
    auto [ec, n] = Await(impl_->io, [&](auto h) {
        if (impl_->secure) asio::async_write(*impl_->secure, asio::buffer(bytes), h);
        else asio::async_write(*impl_->plain, asio::buffer(bytes), h);
    });
    // The peer's closing is reported as a graceful close, distinct from other socket errors.
    if (IsEof(ec)) throw EIdConnClosedGracefully();
    if (ec) ThrowSocketError(ec);
}

std::size_t Connection::ReadSome(char *buf, std::size_t size) {
    auto [ec, n] = Await(impl_->io, [&](auto h) {
        if (impl_->secure) impl_->secure->async_read_some(asio::buffer(buf, size), h);
        else impl_->plain->async_read_some(asio::buffer(buf, size), h);
    });
    // An end of stream, clean or truncated, reads as 0 bytes.
    if (IsEof(ec)) return 0;
    if (ec) ThrowSocketError(ec);
    return n;
}

}  // namespace platform
