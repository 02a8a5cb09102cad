/*
 * Runs a scripted HTTP or HTTPS server for tests on its own io_context thread. Impl binds and
 * listens in its constructor, so the port is known on return, then runs AcceptLoop, which spawns
 * one Connection coroutine per socket. Connection does the TLS handshake when asked and hands the
 * stream to Session. Session parses each request, records it under the mutex and wakes waiters,
 * asks the current handler for raw reply bytes, and then sends them, closes the connection or
 * stays silent. The test thread reads the records through Requests and WaitForRequests under the
 * same mutex.
 */
#include "support/https_service.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "support/test_certificates.h"

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Splits a header block (without its empty line) into "Name: value" pairs.
std::vector<std::pair<std::string, std::string>> ParseHeaderLines(const std::string &block) {
    // A line without a colon is skipped; names stay as sent, values are trimmed. Example: "Host:
    // a\r\nX" gives only ("Host", "a").
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = block.find("\r\n", pos);
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(pos, eol - pos);
        // After a last line with no CRLF, pos passes the end and the loop stops.
        pos = eol + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(line.substr(0, colon), platform::TrimBlanks(line.substr(colon + 1)));
    }
    return out;
}

// Where the reply's final (non-1xx) head says the connection can carry
// another request: a delimited body and no "Connection: close".
bool KeepsOpen(const std::string &reply) {
    std::size_t pos = 0;
    // Each pass reads one head. Example: "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200
    // OK\r\nContent-Length: 2\r\n\r\nok" skips the 100 head and returns true for the 200.
    for (;;) {
        std::size_t end = reply.find("\r\n\r\n", pos);
        // A reply without a complete head leaves the connection to be closed.
        if (end == std::string::npos) return false;
        std::string head = reply.substr(pos, end - pos);
        std::size_t sp = head.find(' ');
        // The first digit after the first space marks a 1xx head as interim; 101 counts as final.
        bool interim = sp != std::string::npos && head.compare(sp + 1, 1, "1") == 0 &&
                       head.compare(sp + 1, 3, "101") != 0;
        if (interim) {
            pos = end + 4;
            continue;
        }
        std::size_t eol = head.find("\r\n");
        bool delimited = false;
        if (eol != std::string::npos) {
            for (auto &[n, v] : ParseHeaderLines(head.substr(eol + 2))) {
                if (platform::SameTextAscii(n, "Connection") && platform::SameTextAscii(v, "close")) return false;
                if (platform::SameTextAscii(n, "Content-Length")) delimited = true;
                if (platform::SameTextAscii(n, "Transfer-Encoding") && platform::SameTextAscii(v, "chunked")) delimited = true;
            }
        }
        // Without Content-Length or chunked encoding, only the end of the connection can end the
        // body, so the connection is closed.
        return delimited;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string FormDecode(const std::string &s) {
    std::string out;
    // Example: "a+b%41" becomes "a bA"; a '%' without two hex digits after it, such as "%4" or
    // "%zz", is kept literally.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Two hex digits give 0 to 255, stored as one byte.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Example: "a=1&&b" gives ("a","1"), ("",""), ("b",""); a trailing '&' adds no pair, because pos
// then reaches the end.
std::vector<std::pair<std::string, std::string>> RecordedRequest::Fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t pos = 0; pos < body.size();) {
        // Taking the minimum with the body size turns npos into the end of the last pair.
        std::size_t amp = std::min(body.find('&', pos), body.size());
        std::string pair = body.substr(pos, amp - pos);
        std::size_t eq = pair.find('=');
        out.emplace_back(FormDecode(pair.substr(0, eq)), eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1)));
        pos = amp + 1;
    }
    return out;
}

// Parses the whole body again on each call; the first field of that name wins.
std::string RecordedRequest::Field(const std::string &name) const {
    for (auto &[n, v] : Fields())
        if (n == name) return v;
    return {};
}

std::string RecordedRequest::Header(const std::string &name) const {
    for (auto &[n, v] : headers)
        if (platform::SameTextAscii(n, name)) return v;
    return {};
}

// The explicit length keeps the embedded NULs; a constructor taking a C string alone would stop at
// the first one.
const std::string HttpsTestService::kNeverAnswer = std::string("\x00never-answer\x00", 14);

std::string HttpsTestService::CaFile() { return TestCertificates::Get().caFile; }

// The query string is cut off before matching. All three replies carry a Content-Length, so the
// connection stays open.
std::optional<std::string> HttpsTestService::DefaultReply(const RecordedRequest &r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/validar/activador") return Reply(200, "OK", "ok", {{"Content-Type", "text/plain"}});
    if (path == "/api/recibir/qso") return Reply(200, "OK", "OK", {{"Content-Type", "text/plain"}});
    return Reply(404, "Not Found", "not found", {{"Content-Type", "text/plain"}});
}

// Example: Reply(200, "OK", "ok") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
std::string HttpsTestService::Reply(int status, const std::string &reason, const std::string &body,
                                    const std::vector<std::pair<std::string, std::string>> &headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    bool delimited = false;
    for (auto &[n, v] : headers) {
        out += n + ": " + v + "\r\n";
        if (platform::SameTextAscii(n, "Content-Length") || platform::SameTextAscii(n, "Transfer-Encoding")) delimited = true;
    }
    // The body is appended as given, so a caller naming Transfer-Encoding supplies the
    // already-chunked bytes.
    if (!delimited) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// The mutex guards requests, connections and handler, which the io thread and the test thread both
// use; changed is signalled after each recorded request.
struct HttpsTestService::Impl {
    Options options;
    std::unique_ptr<asio::ssl::context> ssl;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;  // accepted so far; numbers each request's connection
    Handler handler = &HttpsTestService::DefaultReply;
    uint16_t port = 0;

    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;

    // The TLS context comes before any connection, and the listening socket is bound before the io
    // thread starts. With port 0 the system picks the port, which is read back from the bound
    // socket. Asio calls without an error_code throw, so a failed bind leaves the constructor with
    // an exception.
    explicit Impl(Options o) : options(std::move(o)) {
        if (options.tls) MakeTlsContext();
        io = std::make_unique<asio::io_context>();
        auto addr = asio::ip::make_address(options.bindAddress);
        tcp::endpoint ep(addr, options.port);
        acceptor = std::make_unique<tcp::acceptor>(*io);
        acceptor->open(ep.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(ep);
        acceptor->listen();
        port = acceptor->local_endpoint().port();
        asio::co_spawn(*io, AcceptLoop(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    // Stopping and joining first means no coroutine runs on the io thread while members are torn
    // down.
    ~Impl() {
        io->stop();
        thread.join();
        error_code ec;
        acceptor->close(ec);
        acceptor.reset();
        io.reset();  // destroys the suspended sessions and their sockets
    }

    void MakeTlsContext() {
        const TestCertificates &certs = TestCertificates::Get();
        const TestCertificates::Pair *pair = &certs.trusted;
        // Picks the certificate and key pair for the requested kind; trusted is the starting
        // value.
        switch (options.cert) {
        case Options::Cert::Trusted: pair = &certs.trusted; break;
        case Options::Cert::SelfSigned: pair = &certs.selfSigned; break;
        case Options::Cert::OtherHost: pair = &certs.otherHost; break;
        case Options::Cert::Expired: pair = &certs.expired; break;
        }
        ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX *ctx = ssl->native_handle();
        // A nonzero maxTlsVersion allows TLS 1.0 up to that version; otherwise TLS 1.2 is the
        // minimum with no maximum set.
        if (options.maxTlsVersion != 0) {
            // Old protocol versions need the lowest security level in OpenSSL 3.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion);
        } else {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        }
        // The chain and the key are loaded as PEM from memory.
        ssl->use_certificate_chain(asio::buffer(pair->cert));
        ssl->use_private_key(asio::buffer(pair->key), asio::ssl::context::pem);
    }

    asio::awaitable<void> AcceptLoop() {
        for (;;) {
            // as_tuple gives errors back as values, so a failed accept does not throw out of the
            // loop.
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A cancelled accept or a closed acceptor ends the loop; any other accept error
                // only skips that attempt.
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                continue;
            }
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);  // replies in slices must not wait for delayed ACKs
            std::size_t id;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Numbered under the mutex, so the first connection is 1, as RecordedRequest
                // documents.
                id = ++connections;
            }
            asio::co_spawn(*io, Connection(std::move(sock), id), asio::detached);
        }
    }

    // A failed handshake drops the connection before Session, so it leaves no record in requests.
    asio::awaitable<void> Connection(tcp::socket sock, std::size_t id) {
        if (!options.tls) {
            co_await Session(sock, id, {}, {});
            co_return;
        }
        asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // SSL_get_servername returns null when the client sent no SNI, which is stored as empty.
        const char *sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await Session(s, id, SSL_get_version(s.native_handle()), sni ? sni : "");
    }

    template <class Stream>
    asio::awaitable<void> Close(Stream &s) {
        error_code ec;
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            // close_notify, then wait a little for the client's side of it.
            asio::steady_timer guard(s.get_executor(), std::chrono::seconds(2));
            guard.async_wait([&s](error_code e) {
                if (!e) {
                    error_code ignored;
                    s.lowest_layer().close(ignored);
                }
            });
            co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
            // Cancelling makes the guard's handler run with an error, so it leaves the socket
            // alone.
            guard.cancel();
        }
        auto &sock = [&]() -> tcp::socket & {
            if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
            else return s.next_layer();
        }();
        if (sock.is_open()) {
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        }
    }

    // The reply whole, or in slices of `options.slice` bytes with a pause
    // between them, each slice a write (and a TLS record) of its own.
    template <class Stream>
    asio::awaitable<bool> Send(Stream &s, const std::string &reply) {
        // Example: a 10-byte reply with slice 4 goes out as 4, 4 and 2 bytes, with a 2 ms pause
        // before each later slice. An empty reply has slice 0, runs the loop zero times and
        // returns true.
        const std::size_t slice = options.slice ? options.slice : reply.size();
        for (std::size_t at = 0; at < reply.size(); at += slice) {
            if (at > 0) {
                asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(2));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply.data() + at, std::min(slice, reply.size() - at)),
                                                      asio::as_tuple(asio::use_awaitable));
            // A write error ends the session without a close of its own.
            if (ec) co_return false;
        }
        co_return true;
    }

    template <class Stream>
    asio::awaitable<void> Session(Stream &s, std::size_t id, std::string tlsVersion, std::string serverName) {
        std::string buf;  // bytes received and not yet parsed
        char tmp[8192];
        for (;;) {
            RecordedRequest r;
            r.connection = id;
            r.tlsVersion = tlsVersion;
            r.serverName = serverName;
            // The head up to its empty line, then a Content-Length body;
            // what follows belongs to the next request.
            std::size_t headEnd;
            // End of stream or a read error before a complete head ends the session silently.
            while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
                auto [rec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                buf.append(tmp, n);
            }
            std::size_t lineEnd = buf.find("\r\n");
            std::string line = buf.substr(0, lineEnd);
            std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            // The request line needs two separate spaces, as in "GET /x HTTP/1.1"; the target is
            // what lies between the first and the last space.
            if (sp1 == std::string::npos || sp2 == sp1) co_return;  // not a request: drop the connection
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            r.headers = ParseHeaderLines(buf.substr(lineEnd + 2, headEnd > lineEnd ? headEnd - lineEnd - 2 : 0));
            std::string length = r.Header("Content-Length");
            // Only up to nine decimal digits are accepted, so stoul cannot overflow; anything else
            // drops the connection. Without Content-Length the body is empty, and later bytes are
            // read as the next request.
            if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos) co_return;
            // Example: a head whose empty line starts at offset 100 with Content-Length 5 gives
            // total 100 + 4 + 5 = 109.
            const std::size_t total = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
            while (buf.size() < total) {
                auto [rec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                buf.append(tmp, n);
            }
            r.raw = buf.substr(0, total);
            r.body = buf.substr(headEnd + 4, total - headEnd - 4);
            // Bytes past this request stay in buf for the next pass of the loop.
            buf.erase(0, total);

            Handler h;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The request is recorded before the handler runs, so WaitForRequests sees it even
                // when no reply follows.
                requests.push_back(r);
                // The handler is copied under the lock, so a SetHandler call from the test thread
                // does not race with this call.
                h = handler;
            }
            changed.notify_all();

            std::optional<std::string> reply;
            // A handler that throws is treated like std::nullopt: the connection closes without an
            // answer.
            try {
                reply = h(r);
            } catch (...) {
                reply.reset();
            }
            if (!reply) {
                co_await Close(s);
                co_return;
            }
            if (*reply == kNeverAnswer) {
                // Silent until the client gives up or the service stops.
                for (;;) {
                    // Incoming bytes are read and discarded until the client closes or an error
                    // comes; a service stop leaves this read suspended until the io_context is
                    // destroyed.
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                }
            }
            // A failed send ends the session at once.
            if (!co_await Send(s, *reply)) co_return;
            // Whether another request may follow is judged from the reply's final head alone.
            if (!KeepsOpen(*reply)) {
                co_await Close(s);
                co_return;
            }
        }
    }
};

HttpsTestService::HttpsTestService() : HttpsTestService(Options{}) {}
HttpsTestService::HttpsTestService(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
// Defined here, where Impl is complete, so that unique_ptr<Impl> can destroy it.
HttpsTestService::~HttpsTestService() = default;

uint16_t HttpsTestService::Port() const { return impl_->port; }

std::string HttpsTestService::BaseUrl() const {
    // "localhost" names the IPv4 loopback here; an IPv6 service gets its literal.
    std::string host = "localhost";
    auto addr = asio::ip::make_address(impl_->options.bindAddress);
    if (addr.is_v6()) host = "[" + impl_->options.bindAddress + "]";
    else if (!addr.is_loopback()) host = impl_->options.bindAddress;
    return std::string(impl_->options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port);
}

void HttpsTestService::SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An empty Handler restores DefaultReply.
    impl_->handler = h ? std::move(h) : Handler(&HttpsTestService::DefaultReply);
}

std::vector<RecordedRequest> HttpsTestService::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy taken under the lock, so the io thread can keep adding records.
    return impl_->requests;
}

bool HttpsTestService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Returns true at once if enough requests are already recorded, and false if the timeout
    // passes first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace testsupport
