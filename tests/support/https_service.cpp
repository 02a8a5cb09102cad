#include "support/https_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameAscii(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string TrimBlanks(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Splits a header block (without its empty line) into "Name: value" pairs.
std::vector<std::pair<std::string, std::string>> ParseHeaderLines(const std::string &block) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = block.find("\r\n", pos);
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
    }
    return out;
}

// --- certificates ----------------------------------------------------------

struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509 *c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char *what) {
    if (!ok) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        throw std::runtime_error(std::string("test certificate: ") + what + ": " + buf);
    }
}

KeyPtr NewKey() {
    KeyPtr k(EVP_EC_gen("P-256"));
    Check(k != nullptr, "key");
    return k;
}

void AddExt(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer/issuerKey null: self-signed.
CertPtr MakeCert(const std::string &cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
                 const char *san, long notBeforeDays, long notAfterDays) {
    static std::atomic<long> serial{1000};
    CertPtr c(X509_new());
    X509 *x = c.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfterDays * 86400L);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("vestrune tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509 *iss = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(iss));
    AddExt(x, iss, NID_subject_key_identifier, "hash");
    if (ca) {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(x, iss, NID_ext_key_usage, "serverAuth");
        AddExt(x, iss, NID_subject_alt_name, san);
    }
    if (issuer) AddExt(x, iss, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return c;
}

std::string CertPem(X509 *c) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

std::string KeyPem(EVP_PKEY *k) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

struct CertSet {
    std::string caPem, caFile;
    struct Pair { std::string cert, key; };
    Pair trusted, selfSigned, otherHost, expired;
};

const char *const kOtherHost = "otherhost.vestrune.test";

void RemoveCaFile();

CertSet &Certs() {
    static CertSet *set = [] {
        auto *s = new CertSet;
        KeyPtr caKey = NewKey();
        CertPtr ca = MakeCert("vestrune test CA", caKey.get(), nullptr, nullptr, true, nullptr, -1, 3650);
        s->caPem = CertPem(ca.get());
        const char *localSan = "DNS:localhost,IP:127.0.0.1,IP:::1";

        KeyPtr k1 = NewKey();
        CertPtr c1 = MakeCert("localhost", k1.get(), ca.get(), caKey.get(), false, localSan, -1, 825);
        s->trusted = {CertPem(c1.get()), KeyPem(k1.get())};

        KeyPtr k2 = NewKey();
        CertPtr c2 = MakeCert("localhost", k2.get(), nullptr, nullptr, false, localSan, -1, 825);
        s->selfSigned = {CertPem(c2.get()), KeyPem(k2.get())};

        KeyPtr k3 = NewKey();
        std::string otherSan = std::string("DNS:") + kOtherHost;
        CertPtr c3 = MakeCert(kOtherHost, k3.get(), ca.get(), caKey.get(), false, otherSan.c_str(), -1, 825);
        s->otherHost = {CertPem(c3.get()), KeyPem(k3.get())};

        KeyPtr k4 = NewKey();
        CertPtr c4 = MakeCert("localhost", k4.get(), ca.get(), caKey.get(), false, localSan, -30, -1);
        s->expired = {CertPem(c4.get()), KeyPem(k4.get())};

        std::filesystem::path dir = std::filesystem::temp_directory_path();
        s->caFile = (dir / ("vestrune-test-ca-" + std::to_string(::getpid()) + ".pem")).string();
        std::ofstream out(s->caFile, std::ios::binary | std::ios::trunc);
        out << s->caPem;
        out.close();
        if (!out) throw std::runtime_error("test certificate: cannot write " + s->caFile);
        std::atexit(RemoveCaFile);
        return s;
    }();
    return *set;
}

void RemoveCaFile() {
    std::error_code ec;
    std::filesystem::remove(Certs().caFile, ec);
}

// Where the reply's final (non-1xx) head says the connection can carry
// another request: a delimited body and no "Connection: close".
bool KeepsOpen(const std::string &reply) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = reply.find("\r\n\r\n", pos);
        if (end == std::string::npos) return false;
        std::string head = reply.substr(pos, end - pos);
        std::size_t sp = head.find(' ');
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
                if (SameAscii(n, "Connection") && SameAscii(v, "close")) return false;
                if (SameAscii(n, "Content-Length")) delimited = true;
                if (SameAscii(n, "Transfer-Encoding") && SameAscii(v, "chunked")) delimited = true;
            }
        }
        return delimited;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string FormDecode(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string RecordedRequest::Field(const std::string &name) const {
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string pair = body.substr(pos, amp - pos);
        std::size_t eq = pair.find('=');
        std::string n = FormDecode(pair.substr(0, eq));
        if (n == name) return eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

std::string RecordedRequest::Header(const std::string &name) const {
    for (auto &[n, v] : headers)
        if (SameAscii(n, name)) return v;
    return {};
}

bool RecordedRequest::HasHeader(const std::string &name) const {
    for (auto &h : headers)
        if (SameAscii(h.first, name)) return true;
    return false;
}

const std::string HttpsTestService::kNeverAnswer = std::string("\x00never-answer\x00", 14);

std::string HttpsTestService::CaFile() { return Certs().caFile; }
std::string HttpsTestService::OtherHostName() { return kOtherHost; }

std::optional<std::string> HttpsTestService::DefaultReply(const RecordedRequest &r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/validar/activador") return Reply(200, "OK", "ok", {{"Content-Type", "text/plain"}});
    if (path == "/api/recibir/qso") return Reply(200, "OK", "OK", {{"Content-Type", "text/plain"}});
    return Reply(404, "Not Found", "not found", {{"Content-Type", "text/plain"}});
}

std::string HttpsTestService::Reply(int status, const std::string &reason, const std::string &body,
                                    const std::vector<std::pair<std::string, std::string>> &headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    bool delimited = false;
    for (auto &[n, v] : headers) {
        out += n + ": " + v + "\r\n";
        if (SameAscii(n, "Content-Length") || SameAscii(n, "Transfer-Encoding")) delimited = true;
    }
    if (!delimited) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

struct HttpsTestService::Impl {
    Options options;
    std::unique_ptr<asio::ssl::context> ssl;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    Handler handler = &HttpsTestService::DefaultReply;
    uint16_t port = 0;

    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;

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

    ~Impl() {
        io->stop();
        thread.join();
        error_code ec;
        acceptor->close(ec);
        acceptor.reset();
        io.reset();  // destroys the suspended sessions and their sockets
    }

    void MakeTlsContext() {
        CertSet &certs = Certs();
        const CertSet::Pair *pair = &certs.trusted;
        switch (options.cert) {
        case Options::Cert::Trusted: pair = &certs.trusted; break;
        case Options::Cert::SelfSigned: pair = &certs.selfSigned; break;
        case Options::Cert::OtherHost: pair = &certs.otherHost; break;
        case Options::Cert::Expired: pair = &certs.expired; break;
        }
        ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX *ctx = ssl->native_handle();
        if (options.maxTlsVersion != 0) {
            // Old protocol versions need the lowest security level in OpenSSL 3.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion);
        } else {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        }
        ssl->use_certificate_chain(asio::buffer(pair->cert));
        ssl->use_private_key(asio::buffer(pair->key), asio::ssl::context::pem);
    }

    asio::awaitable<void> AcceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                continue;
            }
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);  // replies in pieces must not wait for delayed ACKs
            std::size_t id;
            {
                std::lock_guard<std::mutex> lock(mutex);
                id = ++connections;
            }
            asio::co_spawn(*io, Connection(std::move(sock), id), asio::detached);
        }
    }

    asio::awaitable<void> Connection(tcp::socket sock, std::size_t id) {
        if (!options.tls) {
            co_await Session(sock, id, {}, {});
            co_return;
        }
        asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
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

    template <class Stream>
    asio::awaitable<void> Session(Stream &s, std::size_t id, std::string tlsVersion, std::string serverName) {
        std::string buf;
        char tmp[8192];
        for (;;) {
            std::size_t headEnd;
            while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                buf.append(tmp, n);
            }
            RecordedRequest r;
            r.connection = id;
            r.tlsVersion = tlsVersion;
            r.serverName = serverName;
            std::string head = buf.substr(0, headEnd);
            std::size_t eol = head.find("\r\n");
            std::string requestLine = head.substr(0, eol);
            std::size_t sp1 = requestLine.find(' ');
            std::size_t sp2 = requestLine.rfind(' ');
            if (sp1 != std::string::npos && sp2 > sp1) {
                r.method = requestLine.substr(0, sp1);
                r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
                r.version = requestLine.substr(sp2 + 1);
            }
            if (eol != std::string::npos) r.headers = ParseHeaderLines(head.substr(eol + 2));
            std::size_t length = 0;
            std::string cl = r.Header("Content-Length");
            if (!cl.empty()) length = std::strtoul(cl.c_str(), nullptr, 10);
            std::size_t total = headEnd + 4 + length;
            while (buf.size() < total) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                buf.append(tmp, n);
            }
            r.raw = buf.substr(0, total);
            r.body = buf.substr(headEnd + 4, length);
            buf.erase(0, total);

            Handler h;
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(r);
                h = handler;
            }
            changed.notify_all();

            std::optional<std::string> reply;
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
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                }
            }
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            if (!KeepsOpen(*reply)) {
                co_await Close(s);
                co_return;
            }
        }
    }
};

HttpsTestService::HttpsTestService() : HttpsTestService(Options{}) {}
HttpsTestService::HttpsTestService(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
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
    impl_->handler = h ? std::move(h) : Handler(&HttpsTestService::DefaultReply);
}

std::vector<RecordedRequest> HttpsTestService::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

bool HttpsTestService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t HttpsTestService::Connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace testsupport
