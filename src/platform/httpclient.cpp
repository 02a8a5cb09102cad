#include "platform/httpclient.h"

#include "platform/connection.h"
#include "platform/cookies.h"
#include "platform/exceptions.h"
#include "platform/httpmessage.h"
#include "platform/replytext.h"
#include "platform/text.h"
#include "platform/url.h"

#include <netdb.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

namespace asio = boost::asio;

// Far above any reply of the service; a peer that sends more gets no more
// of the process's memory.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

}  // namespace

struct TIdHTTP::Impl {
    CookieStore cookies;
    std::unique_ptr<asio::io_context> io;  // made at the first post, kept for the client's life
};

TIdHTTP::TIdHTTP() : impl_(std::make_unique<Impl>()) {}
TIdHTTP::~TIdHTTP() = default;

// Asio reports a few failures (socket set-up) by throwing; they reach the
// caller in the same form as every other socket failure, and running out of
// memory as the lack of buffer space it is.
std::string TIdHTTP::Post(const std::string &url, const std::vector<std::string> &formLines) try {
    const TIdSSLIOHandlerSocketOpenSSL defaults;
    const TIdSSLIOHandlerSocketOpenSSL &tlsSettings = IOHandler ? *IOHandler : defaults;
    const TlsSettings tls{tlsSettings.VerifyPeer};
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
        connection->Write(RequestText(*current, asGet, body, Accept, UserAgent, impl_->cookies.Header(*current)));
        ReplyReader reader([&connection](char *buf, std::size_t size) { return connection->ReadSome(buf, size); },
                           kReplyLimit);
        Reply reply = reader.Read([&](const ReplyHead &head) {
            for (const auto &[name, value] : head.fields)
                if (SameTextAscii(name, "Set-Cookie")) impl_->cookies.Store(*current, value);
        });
        // Open only when the reply asks for it; otherwise the next request,
        // a redirect's included, goes on a new connection.
        if (!reply.keepAlive) connection.reset();

        if (reply.status >= 200 && reply.status <= 299) {
            if (reply.bodyFailure) std::rethrow_exception(reply.bodyFailure);
            return ReplyString(reply.body, reply.Field("Content-Type"));
        }
        if (reply.status == 101) return {};
        const EIdHTTPProtocolException failure(reply.status, reply.statusLine);
        const std::string location = reply.Field("Location");
        bool redirect = reply.status >= 300 && reply.status <= 399 && reply.status != 304 && !location.empty();
        if (!redirect || !HandleRedirects) throw failure;
        if (++redirects >= RedirectMaximum) return {};
        std::optional<Url> next = ResolveLocation(*current, location);
        // Never from https to http: the form, password included, would go in clear.
        if (!next || (current->Tls() && !next->Tls())) throw failure;
        if (reply.status == 303) asGet = true;
        current = std::move(next);
    }
} catch (const boost::system::system_error &e) {
    ThrowSocketError(e.code());
} catch (const std::bad_alloc &) {
    throw SocketErrorFromErrno(ENOBUFS);
} catch (const std::length_error &) {
    throw SocketErrorFromErrno(ENOBUFS);
}

}  // namespace platform
