#include "platform/httpclient.h"

#include "platform/connection.h"
#include "platform/cookies.h"
#include "platform/exceptions.h"
#include "platform/replytext.h"
#include "platform/url.h"

#include <netdb.h>
#include <openssl/ssl.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <optional>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Far above any reply of the service; a peer that sends more gets no more
// of the process's memory.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;
constexpr std::uint32_t kHeadLimit = 1024 * 1024;

[[noreturn]] void ThrowTooLarge() { throw SocketErrorFromErrno(ENOBUFS); }

// The request's bytes, through Beast's serializer: fields go out in the
// order they are set.
std::string RequestText(const Url &url, bool asGet, const std::string &body, const TIdHTTP &client,
                        const std::string &cookie) {
    http::request<http::string_body> req(asGet ? http::verb::get : http::verb::post, url.target, 10);
    req.set(http::field::connection, "keep-alive");
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    if (!asGet) req.set(http::field::content_length, std::to_string(body.size()));
    req.set(http::field::host, url.HostHeader());
    if (!client.Accept.empty()) req.set(http::field::accept, client.Accept);
    if (!client.UserAgent.empty()) req.set(http::field::user_agent, client.UserAgent);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!asGet) req.body() = body;
    http::request_serializer<http::string_body> sr(req);
    std::string out;
    error_code ec;
    while (!ec && !sr.is_done()) {
        sr.next(ec, [&](error_code &, const auto &buffers) {
            for (asio::const_buffer b : beast::buffers_range_ref(buffers))
                out.append(static_cast<const char *>(b.data()), b.size());
            sr.consume(asio::buffer_size(buffers));
        });
    }
    return out;
}

struct Reply {
    int status = 0;
    std::string statusLine;  // as the server sent it, without its line break
    std::string contentType, location, body;
    bool keepAlive = false;
    std::exception_ptr bodyFailure;  // why the body is not whole, if it is not
};

// The status code a status line names; 0 when it names none.
int StatusCodeOf(const std::string &line) {
    std::size_t sp = line.find(' ');
    if (line.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || line.size() < sp + 4) return 0;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// Reads one reply off a connection with Beast's parser, keeping the status
// line as sent for the failure message and every cookie the reply sets.
class ReplyReader {
public:
    using Parser = http::response_parser<http::string_body>;

    ReplyReader(Connection &connection, CookieStore &cookies, const Url &from)
        : connection_(connection), cookies_(cookies), from_(from) {}

    // The final reply: interim 1xx replies other than 101 are passed over.
    Reply Read() {
        for (;;) {
            std::string line = StatusLine();
            Parser parser;
            parser.header_limit(kHeadLimit);
            parser.body_limit(kReplyLimit);
            parser.eager(true);
            if (error_code ec = Pump(parser, [&] { return parser.is_header_done(); })) HeadFailed(ec, line);
            for (const auto &field : parser.get())
                if (field.name() == http::field::set_cookie) cookies_.Store(from_, std::string(field.value()));
            int status = parser.get().result_int();
            if (status >= 100 && status <= 199 && status != 101) continue;
            Reply reply;
            reply.status = status;
            reply.statusLine = line;
            reply.contentType = parser.get()[http::field::content_type];
            reply.location = parser.get()[http::field::location];
            if (status != 101) ReadBody(parser, reply);
            return reply;
        }
    }

private:
    // More bytes from the peer; false once it has closed.
    bool Fill() {
        auto space = buffer_.prepare(16384);
        std::size_t n = connection_.ReadSome(static_cast<char *>(space.data()), space.size());
        buffer_.commit(n);
        return n > 0;
    }

    // The status line, still unparsed in the buffer; blank lines before it
    // are passed over.
    std::string StatusLine() {
        for (;;) {
            std::string_view data(static_cast<const char *>(buffer_.data().data()), buffer_.size());
            std::size_t start = data.find_first_not_of("\r\n");
            buffer_.consume(start == std::string_view::npos ? data.size() : start);
            data.remove_prefix(std::min(start, data.size()));
            std::size_t eol = data.find('\n');
            if (eol != std::string_view::npos)
                return std::string(data.substr(0, eol > 0 && data[eol - 1] == '\r' ? eol - 1 : eol));
            if (data.size() > kHeadLimit) ThrowTooLarge();
            if (!Fill()) throw EIdConnClosedGracefully();
        }
    }

    // Feeds the parser until `done`; the parser's error, if any.
    template <class Done>
    error_code Pump(Parser &parser, Done done) {
        error_code ec;
        while (!done()) {
            if (buffer_.size() > 0) {
                std::size_t used = parser.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec && ec != http::error::need_more) return ec;
                ec = {};
                if (used > 0) continue;
            }
            if (!Fill()) parser.put_eof(ec);
            if (ec) return ec;
        }
        return ec;
    }

    [[noreturn]] static void HeadFailed(const error_code &ec, const std::string &line) {
        if (ec == http::error::header_limit || ec == http::error::body_limit) ThrowTooLarge();
        int code = StatusCodeOf(line);
        if (ec == http::error::partial_message || (code >= 200 && code <= 299)) throw EIdConnClosedGracefully();
        throw EIdHTTPProtocolException(code, line, {});
    }

    // Whatever becomes of the body is kept beside the reply: only a 2xx
    // reply fails for it.
    void ReadBody(Parser &parser, Reply &reply) {
        error_code ec;
        try {
            ec = Pump(parser, [&] { return parser.is_done(); });
        } catch (const Exception &) {
            reply.bodyFailure = std::current_exception();
        }
        if (ec == http::error::body_limit) ThrowTooLarge();
        if (ec) reply.bodyFailure = std::make_exception_ptr(EIdConnClosedGracefully());
        reply.body = std::move(parser.get().body());
        reply.keepAlive = !reply.bodyFailure && parser.keep_alive() && buffer_.size() == 0;
    }

    Connection &connection_;
    CookieStore &cookies_;
    const Url &from_;
    beast::flat_buffer buffer_;
};

}  // namespace

struct TIdHTTP::Impl {
    CookieStore cookies;
    std::unique_ptr<asio::io_context> io;  // made at the first post, kept for the client's life
};

TIdHTTP::TIdHTTP() : impl_(std::make_unique<Impl>()) {}
TIdHTTP::~TIdHTTP() = default;

namespace {

EIdHTTPProtocolException Failure(const Reply &reply) {
    return EIdHTTPProtocolException(reply.status, reply.statusLine, ReplyString(reply.body, reply.contentType));
}

}  // namespace

// Asio reports a few failures (socket set-up) by throwing; they reach the
// caller in the same form as every other socket failure.
std::string TIdHTTP::Post(const std::string &url, const std::vector<std::string> &formLines) try {
    const TIdSSLIOHandlerSocketOpenSSL defaults;
    const TIdSSLIOHandlerSocketOpenSSL &tlsSettings = IOHandler ? *IOHandler : defaults;
    const TlsSettings tls{tlsSettings.Method == TIdSSLIOHandlerSocketOpenSSL::sslvTLSv1     ? TLS1_VERSION
                          : tlsSettings.Method == TIdSSLIOHandlerSocketOpenSSL::sslvTLSv1_1 ? TLS1_1_VERSION
                                                                                            : TLS1_2_VERSION,
                          tlsSettings.VerifyPeer};
    const PostLimits limits{ConnectTimeout, IoTimeout, tlsSettings.HandshakeIoTimeout, SteadyClock::now() + TotalTimeout};
    if (!impl_->io) impl_->io = std::make_unique<asio::io_context>(1);

    std::optional<Url> current = ParseUrl(url);
    if (!current) throw SocketErrorFromLookup(EAI_NONAME, 0);
    const std::string body = EncodeFormBody(formLines);
    bool asGet = false;
    std::unique_ptr<Connection> connection;
    for (int redirects = 0;;) {
        // A connection kept open for this origin serves again only while
        // idle; once a byte is written, a failure is the post's.
        if (connection && !(connection->Address().SameOrigin(*current) && connection->Idle())) connection.reset();
        if (!connection) connection = std::make_unique<Connection>(*impl_->io, *current, tls, limits);
        connection->Write(RequestText(*current, asGet, body, *this, impl_->cookies.Header(*current)));
        Reply reply = ReplyReader(*connection, impl_->cookies, *current).Read();
        if (!reply.keepAlive) connection.reset();

        if (reply.status >= 200 && reply.status <= 299) {
            if (reply.bodyFailure) std::rethrow_exception(reply.bodyFailure);
            return ReplyString(reply.body, reply.contentType);
        }
        if (reply.status == 101) return {};
        bool redirect = reply.status >= 300 && reply.status <= 399 && reply.status != 304 && !reply.location.empty();
        if (!redirect || !HandleRedirects) throw Failure(reply);
        if (++redirects >= RedirectMaximum) return {};
        std::optional<Url> next = ResolveLocation(*current, reply.location);
        // Never from https to http: the form, password included, would go in clear.
        if (!next || (current->Tls() && !next->Tls())) throw Failure(reply);
        if (reply.status == 303) asGet = true;
        current = std::move(next);
    }
} catch (const boost::system::system_error &e) {
    ThrowSocketError(e.code());
}

}  // namespace platform
