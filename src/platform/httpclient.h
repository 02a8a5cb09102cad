// The HTTP client of the service requests and its TLS transport: a POST of a
// URL-encoded form over HTTP/1.0 on a new connection each time, TLS 1.2 only,
// redirects, cookies kept in memory for the run, and failures as exceptions
// whose message is the text the operator sees. What a post needs beyond its
// settings (the I/O context, the TLS context) is made at the first post.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The TLS transport's settings.
class TIdSSLIOHandlerSocketOpenSSL {
public:
    enum TSSLVersion { sslvTLSv1_2 };  // the one protocol version offered
    TSSLVersion Method = sslvTLSv1_2;
    // Peer verification against the system's trusted certificates (OpenSSL's
    // default paths, which honour SSL_CERT_FILE) and of the host name.
    bool VerifyPeer = true;
    // Limit of each socket read or write of the TLS handshake.
    std::chrono::milliseconds HandshakeIoTimeout{30000};
};

class TIdHTTP {
public:
    TIdHTTP();
    ~TIdHTTP();
    TIdHTTP(const TIdHTTP &) = delete;
    TIdHTTP &operator=(const TIdHTTP &) = delete;

    TIdSSLIOHandlerSocketOpenSSL *IOHandler = nullptr;  // https without one uses the defaults above
    bool HandleRedirects = false;
    int RedirectMaximum = 15;
    std::string Accept;
    std::string UserAgent;

    // Time limits: name lookup and TCP connect together, each read or write,
    // and a whole post with its redirects. Each ends as
    // "Socket Error # 10060\r\nConnection timed out.".
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds IoTimeout{30000};
    std::chrono::milliseconds TotalTimeout{60000};

    // Posts the lines ("name=value") as a URL-encoded form on a new
    // connection; returns the reply body reduced to 7-bit ASCII for a 2xx or
    // 101 reply, or "" when the redirect limit is reached. Every failure is a
    // platform::Exception subclass carrying the operator's text:
    // EIdSocketError, EIdOSSLConnectError, EIdConnClosedGracefully or
    // EIdHTTPProtocolException (the status line). Nothing already sent is
    // sent again; a redirect reuses the connection only when the reply asked
    // for "Connection: keep-alive". A redirect from https to http is not
    // followed, and a reply over 16 MiB fails. Blocks the calling thread;
    // cookies the server sets are kept for later posts of this client.
    std::string Post(const std::string &url, const std::vector<std::string> &formLines);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
