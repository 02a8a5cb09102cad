#include "platform/httpclient.h"

#include "platform/exceptions.h"
#include "platform/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <ctime>
#include <optional>
#include <utility>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string s) {
    for (char &c : s) c = LowerAscii(c);
    return s;
}

std::string TrimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

bool IsIpLiteral(const std::string &host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// ---------------------------------------------------------------------------
// Addresses

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // without the brackets of an IPv6 literal
    uint16_t port = 0;
    std::string path;    // path and query, never empty

    bool Tls() const { return scheme == "https"; }
    uint16_t DefaultPort() const { return Tls() ? 443 : 80; }
    bool SameOrigin(const Url &o) const { return scheme == o.scheme && LowerAscii(host) == LowerAscii(o.host) && port == o.port; }
    std::string HostHeader() const {
        std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (port != DefaultPort()) h += ":" + std::to_string(port);
        return h;
    }
    std::string Text() const { return scheme + "://" + HostHeader() + path; }
};

[[noreturn]] void BadUrl(const std::string &url) { throw Exception("Invalid URL: " + url); }

Url ParseUrl(const std::string &url) {
    Url u;
    std::size_t sep = url.find("://");
    if (sep == std::string::npos) BadUrl(url);
    u.scheme = LowerAscii(url.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") throw Exception("Protocol not supported: " + u.scheme);
    std::size_t authStart = sep + 3;
    std::size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = url.size();
    std::string authority = url.substr(authStart, authEnd - authStart);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) BadUrl(url);
        u.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') BadUrl(url);
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (u.host.empty()) BadUrl(url);
    u.port = u.DefaultPort();
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) BadUrl(url);
        unsigned long p = std::stoul(portText);
        if (p == 0 || p > 65535) BadUrl(url);
        u.port = static_cast<uint16_t>(p);
    }
    std::string rest = url.substr(authEnd);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    u.path = rest;
    return u;
}

std::string RemoveDotSegments(const std::string &path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    bool trailingSlash = false;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string seg = path.substr(pos, slash - pos);
        trailingSlash = false;
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailingSlash = true;
        } else if (seg == ".") {
            trailingSlash = true;
        } else if (!seg.empty() || slash < path.size()) {
            out.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0 || !out[i].empty()) result += "/";
        result += out[i];
    }
    if (trailingSlash || (!path.empty() && path.back() == '/')) result += "/";
    if (result.empty() || result[0] != '/') result = "/" + result;
    // Collapse the "//" a leading empty segment would leave.
    while (result.size() > 1 && result.compare(0, 2, "//") == 0) result.erase(0, 1);
    return result;
}

// The address a Location header names, resolved against the current one.
Url ResolveLocation(const Url &base, std::string loc) {
    loc = loc.substr(0, loc.find('#'));
    std::size_t colon = loc.find(':');
    std::size_t firstDelim = loc.find_first_of("/?");
    if (colon != std::string::npos && colon > 0 && (firstDelim == std::string::npos || colon < firstDelim) &&
        loc.compare(colon, 3, "://") == 0)
        return ParseUrl(loc);
    if (loc.compare(0, 2, "//") == 0) return ParseUrl(base.scheme + ":" + loc);
    Url u = base;
    std::string basePath = base.path.substr(0, base.path.find('?'));
    if (loc.empty()) return u;
    if (loc[0] == '/') {
        std::size_t q = loc.find('?');
        u.path = RemoveDotSegments(loc.substr(0, q)) + (q == std::string::npos ? "" : loc.substr(q));
    } else if (loc[0] == '?') {
        u.path = basePath + loc;
    } else {
        std::string dir = basePath.substr(0, basePath.rfind('/') + 1);
        std::string merged = dir + loc;
        std::size_t q = merged.find('?');
        u.path = RemoveDotSegments(merged.substr(0, q)) + (q == std::string::npos ? "" : merged.substr(q));
    }
    return u;
}

// ---------------------------------------------------------------------------
// Failures

[[noreturn]] void ThrowSocket(int code, const std::string &text) {
    throw EIdSocketError(code, "Socket Error # " + std::to_string(code) + "\r\n" + text);
}

[[noreturn]] void ThrowTimedOut() { ThrowSocket(10060, "Connection timed out."); }

// Socket failures carry the Winsock numbers and texts the operator can look
// up; anything without a counterpart keeps the system's number and text.
[[noreturn]] void ThrowSocketError(const error_code &ec) {
    if (ec == beast::error::timeout) ThrowTimedOut();
    if (ec.category() == asio::error::get_netdb_category()) {
        switch (ec.value()) {
        case asio::error::host_not_found: ThrowSocket(11001, "Host not found.");
        case asio::error::host_not_found_try_again: ThrowSocket(11002, "Non-authoritative host not found.");
        case asio::error::no_recovery: ThrowSocket(11003, "This is a non-recoverable error.");
        case asio::error::no_data: ThrowSocket(11004, "Valid name, no data record of requested type.");
        default: break;
        }
    }
    if (ec.category() == asio::error::get_addrinfo_category()) ThrowSocket(11001, "Host not found.");
    if (ec.category() == asio::error::get_system_category()) throw SocketErrorFromErrno(ec.value());
    ThrowSocket(ec.value(), ec.message());
}

bool IsEof(const error_code &ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// ---------------------------------------------------------------------------
// Running one asynchronous operation to its end on the post's own io_context.

struct Completion {
    std::optional<error_code> *ec;
    std::size_t *n;
    void operator()(error_code e) { *ec = e; }
    void operator()(error_code e, std::size_t k) { *ec = e; *n = k; }
    void operator()(error_code e, const tcp::endpoint &) { *ec = e; }
};

template <class Start>
std::pair<error_code, std::size_t> Await(asio::io_context &io, Start &&start) {
    std::optional<error_code> ec;
    std::size_t n = 0;
    start(Completion{&ec, &n});
    io.restart();
    while (!ec && io.run_one() != 0) {
    }
    return {ec.value_or(asio::error::operation_aborted), n};
}

// One TCP connection, with TLS on top for https.
class Channel {
public:
    Channel(asio::io_context &io, const Url &url, ssl::context *tls) : io_(io), url_(url) {
        if (tls) secure_ = std::make_unique<ssl::stream<beast::tcp_stream>>(io, *tls);
        else plain_ = std::make_unique<beast::tcp_stream>(io);
    }
    ~Channel() {
        error_code ignored;
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Tcp().socket().close(ignored);
    }

    beast::tcp_stream &Tcp() { return secure_ ? secure_->next_layer() : *plain_; }
    const Url &Address() const { return url_; }

    void Connect(const tcp::resolver::results_type &endpoints, milliseconds limit) {
        Tcp().expires_after(limit);
        auto [ec, n] = Await(io_, [&](auto h) { Tcp().async_connect(endpoints, h); });
        if (ec) ThrowSocketError(ec);
        error_code ignored;
        Tcp().socket().set_option(tcp::no_delay(true), ignored);
    }

    void Handshake(milliseconds limit, bool verify) {
        SSL *s = secure_->native_handle();
        bool ip = IsIpLiteral(url_.host);
        // Server names go in SNI; address literals may not.
        if (!ip) SSL_set_tlsext_host_name(s, url_.host.c_str());
        if (verify) {
            X509_VERIFY_PARAM *param = SSL_get0_param(s);
            if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
            else {
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                SSL_set1_host(s, url_.host.c_str());
            }
        }
        Tcp().expires_after(limit);
        auto [ec, n] = Await(io_, [&](auto h) { secure_->async_handshake(ssl::stream_base::client, h); });
        if (!ec) return;
        if (ec == beast::error::timeout || ec.category() != asio::error::get_ssl_category()) {
            if (IsEof(ec) || ec == ssl::error::unspecified_system_error)
                throw EIdOSSLConnectError("Error connecting with SSL.\r\nEOF was observed that violates the protocol");
            ThrowSocketError(ec);
        }
        const char *reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        std::string text = reason ? reason : ec.message();
        long verifyResult = SSL_get_verify_result(s);
        if (verifyResult != X509_V_OK && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            text += std::string(" (") + X509_verify_cert_error_string(verifyResult) + ")";
        throw EIdOSSLConnectError("Error connecting with SSL.\r\n" + text);
    }

    // The error, if any: a peer that has gone away is the caller's to judge.
    error_code Write(const std::string &data, milliseconds limit) {
        Tcp().expires_after(limit);
        auto [ec, n] = Await(io_, [&](auto h) {
            if (secure_) asio::async_write(*secure_, asio::buffer(data), h);
            else asio::async_write(*plain_, asio::buffer(data), h);
        });
        return ec;
    }

    // 0 bytes means the peer closed the connection.
    std::size_t ReadSome(char *buf, std::size_t size, milliseconds limit) {
        Tcp().expires_after(limit);
        auto [ec, n] = Await(io_, [&](auto h) {
            if (secure_) secure_->async_read_some(asio::buffer(buf, size), h);
            else plain_->async_read_some(asio::buffer(buf, size), h);
        });
        if (ec && IsEof(ec)) return 0;
        if (ec && ec.category() == asio::error::get_ssl_category()) {
            const char *reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
            throw Exception(reason ? reason : ec.message());
        }
        if (ec) ThrowSocketError(ec);
        return n;
    }

private:
    asio::io_context &io_;
    Url url_;
    std::unique_ptr<beast::tcp_stream> plain_;
    std::unique_ptr<ssl::stream<beast::tcp_stream>> secure_;
};

// ---------------------------------------------------------------------------
// Cookies, in memory, with the usual rules for domain, path, expiry and Secure.

std::optional<std::time_t> ParseCookieDate(const std::string &s) {
    auto isDelim = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    };
    std::vector<std::string> tokens;
    std::string cur;
    for (unsigned char c : s) {
        if (isDelim(c)) {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<int> hour, minute, second, day, month, year;
    auto digitsAt = [](const std::string &t, std::size_t from, std::size_t minN, std::size_t maxN, std::size_t &end) {
        std::size_t i = from;
        while (i < t.size() && i - from < maxN && t[i] >= '0' && t[i] <= '9') ++i;
        if (i - from < minN) return -1;
        end = i;
        return std::stoi(t.substr(from, i - from));
    };
    for (const std::string &t : tokens) {
        std::size_t end = 0;
        if (!hour) {
            int h = digitsAt(t, 0, 1, 2, end);
            if (h >= 0 && end < t.size() && t[end] == ':') {
                int m = digitsAt(t, end + 1, 1, 2, end);
                if (m >= 0 && end < t.size() && t[end] == ':') {
                    int sec = digitsAt(t, end + 1, 1, 2, end);
                    if (sec >= 0) {
                        hour = h, minute = m, second = sec;
                        continue;
                    }
                }
            }
        }
        if (!day) {
            int d = digitsAt(t, 0, 1, 2, end);
            if (d >= 0 && (end == t.size() || t[end] < '0' || t[end] > '9')) {
                day = d;
                continue;
            }
        }
        if (!month && t.size() >= 3) {
            std::string m = LowerAscii(t.substr(0, 3));
            bool found = false;
            for (int i = 0; i < 12; ++i)
                if (m == months[i]) month = i, found = true;
            if (found) continue;
        }
        if (!year) {
            int y = digitsAt(t, 0, 2, 4, end);
            if (y >= 0 && (end == t.size() || t[end] < '0' || t[end] > '9')) {
                if (y >= 70 && y <= 99) y += 1900;
                else if (y >= 0 && y <= 69 && end <= 2) y += 2000;
                year = y;
                continue;
            }
        }
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    return timegm(&tm);
}

bool DomainMatch(const std::string &host, const std::string &domain) {
    if (host == domain) return true;
    if (IsIpLiteral(host)) return false;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(const std::string &requestPath, const std::string &cookiePath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string DefaultCookiePath(const std::string &path) {
    std::string p = path.substr(0, path.find('?'));
    if (p.empty() || p[0] != '/') return "/";
    std::size_t last = p.rfind('/');
    if (last == 0) return "/";
    return p.substr(0, last);
}

class CookieStore {
public:
    void Store(const Url &url, const std::string &header) {
        std::time_t now = std::time(nullptr);
        std::size_t semi = header.find(';');
        std::string pair = header.substr(0, semi);
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos) return;
        Cookie c;
        c.name = TrimBlanks(pair.substr(0, eq));
        c.value = TrimBlanks(pair.substr(eq + 1));
        if (c.name.empty()) return;
        std::optional<std::time_t> expires, maxAge;
        std::string domainAttr;
        std::optional<std::string> pathAttr;
        std::size_t pos = semi;
        while (pos != std::string::npos) {
            std::size_t next = header.find(';', pos + 1);
            std::string av = header.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            pos = next;
            std::size_t aeq = av.find('=');
            std::string key = LowerAscii(TrimBlanks(av.substr(0, aeq)));
            std::string val = aeq == std::string::npos ? "" : TrimBlanks(av.substr(aeq + 1));
            if (key == "expires") {
                if (auto t = ParseCookieDate(val)) expires = *t;
            } else if (key == "max-age") {
                if (!val.empty() && val.find_first_not_of("-0123456789") == std::string::npos &&
                    val.find('-', 1) == std::string::npos && val != "-") {
                    long long secs = 0;
                    try {
                        secs = std::stoll(val);
                    } catch (...) {
                        secs = val[0] == '-' ? -1 : (1LL << 40);
                    }
                    maxAge = secs <= 0 ? 0 : now + static_cast<std::time_t>(std::min(secs, 1LL << 40));
                }
            } else if (key == "domain") {
                std::string d = LowerAscii(val);
                if (!d.empty() && d[0] == '.') d.erase(0, 1);
                domainAttr = d;
            } else if (key == "path") {
                pathAttr = (!val.empty() && val[0] == '/') ? val : DefaultCookiePath(url.path);
            } else if (key == "secure") {
                c.secure = true;
            }
        }
        std::string host = LowerAscii(url.host);
        if (!domainAttr.empty()) {
            if (!DomainMatch(host, domainAttr)) return;
            c.domain = domainAttr;
            c.hostOnly = false;
        } else {
            c.domain = host;
            c.hostOnly = true;
        }
        c.path = pathAttr ? *pathAttr : DefaultCookiePath(url.path);
        if (maxAge) c.expiry = *maxAge;
        else if (expires) c.expiry = *expires;
        c.creation = ++counter_;

        auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie &o) {
            return o.name == c.name && o.domain == c.domain && o.path == c.path;
        });
        if (same != cookies_.end()) {
            c.creation = same->creation;
            cookies_.erase(same);
        }
        if (c.expiry && *c.expiry <= now) return;  // a past expiry deletes
        cookies_.push_back(std::move(c));
    }

    std::string Header(const Url &url) {
        std::time_t now = std::time(nullptr);
        cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                      [&](const Cookie &c) { return c.expiry && *c.expiry <= now; }),
                       cookies_.end());
        std::string host = LowerAscii(url.host);
        std::string path = url.path.substr(0, url.path.find('?'));
        std::vector<const Cookie *> match;
        for (const Cookie &c : cookies_) {
            if (c.hostOnly ? host != c.domain : !DomainMatch(host, c.domain)) continue;
            if (!PathMatch(path, c.path)) continue;
            if (c.secure && !url.Tls()) continue;
            match.push_back(&c);
        }
        std::stable_sort(match.begin(), match.end(), [](const Cookie *a, const Cookie *b) {
            if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
            return a->creation < b->creation;
        });
        std::string out;
        for (const Cookie *c : match) {
            if (!out.empty()) out += "; ";
            out += c->name + "=" + c->value;
        }
        return out;
    }

private:
    struct Cookie {
        std::string name, value, domain, path;
        bool hostOnly = true, secure = false;
        std::optional<std::time_t> expiry;
        uint64_t creation = 0;
    };
    std::vector<Cookie> cookies_;
    uint64_t counter_ = 0;
};

// ---------------------------------------------------------------------------
// The reply string: the body decoded by its character set, then every
// character outside ASCII as '?'.

std::string HeaderParam(const std::string &value, const std::string &param) {
    std::size_t pos = value.find(';');
    while (pos != std::string::npos) {
        std::size_t next = value.find(';', pos + 1);
        std::string p = value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        std::size_t eq = p.find('=');
        if (eq != std::string::npos && LowerAscii(TrimBlanks(p.substr(0, eq))) == param) {
            std::string v = TrimBlanks(p.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = next;
    }
    return {};
}

// A charset named inside an XML declaration or an HTML meta element.
std::string SniffCharset(const std::string &body, bool xml) {
    std::string head = LowerAscii(body.substr(0, 1024));
    std::size_t at;
    if (xml) {
        if (head.compare(0, 5, "<?xml") != 0) return {};
        std::size_t end = head.find("?>");
        at = head.find("encoding", 0);
        if (at == std::string::npos || at > end) return {};
        at = head.find_first_of("\"'", at);
        if (at == std::string::npos) return {};
        std::size_t close = head.find(head[at], at + 1);
        if (close == std::string::npos) return {};
        return head.substr(at + 1, close - at - 1);
    }
    std::size_t meta = head.find("<meta");
    while (meta != std::string::npos) {
        std::size_t end = head.find('>', meta);
        std::string tag = head.substr(meta, end == std::string::npos ? std::string::npos : end - meta);
        at = tag.find("charset=");
        if (at != std::string::npos) {
            std::size_t b = at + 8;
            while (b < tag.size() && (tag[b] == '"' || tag[b] == '\'' || tag[b] == ' ')) ++b;
            std::size_t e = tag.find_first_of("\"'; />", b);
            return tag.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
        meta = head.find("<meta", meta + 5);
    }
    return {};
}

std::string PerByte(const std::string &body) {
    std::string out = body;
    for (char &c : out)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return out;
}

std::string PerCharacterUtf8(const std::string &body) {
    std::string valid = SanitizeUtf8(body);
    std::string out;
    out.reserve(valid.size());
    for (unsigned char c : valid) {
        if (c < 0x80) out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) out += '?';  // lead byte: one character
    }
    return out;
}

std::string PerCharacterUtf16(const std::string &body, bool bigEndian) {
    std::u16string units;
    std::size_t i = 0;
    if (body.size() >= 2) {
        unsigned char a = body[0], b = body[1];
        if (a == 0xFE && b == 0xFF) bigEndian = true, i = 2;
        else if (a == 0xFF && b == 0xFE) bigEndian = false, i = 2;
    }
    for (; i + 1 < body.size(); i += 2) {
        unsigned char a = body[i], b = body[i + 1];
        units += static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    std::string out = PerCharacterUtf8(Utf16ToUtf8(units));
    if (i < body.size()) out += '?';  // an odd trailing byte
    return out;
}

std::string ReplyString(const std::string &body, const std::string &contentType) {
    std::string type = LowerAscii(TrimBlanks(contentType.substr(0, contentType.find(';'))));
    std::string charset = LowerAscii(HeaderParam(contentType, "charset"));
    if (charset.empty()) {
        bool xml = type == "text/xml" || type == "application/xml" ||
                   (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
        bool html = type == "text/html";
        bool json = type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
        if (xml || html) charset = SniffCharset(body, xml);
        if (charset.empty() && (xml || json)) charset = "utf-8";
    }
    if (charset == "utf-8" || charset == "utf8") return PerCharacterUtf8(body);
    if (charset == "utf-16" || charset == "utf-16be" || charset == "unicodefffe") return PerCharacterUtf16(body, true);
    if (charset == "utf-16le" || charset == "unicode") return PerCharacterUtf16(body, false);
    // Single-byte sets, and sets not known here, give one '?' per byte.
    return PerByte(body);
}

// ---------------------------------------------------------------------------
// One request and its reply.

struct Reply {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive = false;

    std::string Header(const std::string &name) const {
        for (auto &[n, v] : headers)
            if (SameTextAscii(n, name)) return v;
        return {};
    }
};

class ReplyReader {
public:
    ReplyReader(Channel &ch, std::function<milliseconds()> limit) : ch_(ch), limit_(std::move(limit)) {}

    bool NothingReceived() const { return received_ == 0; }

    // A line without its CR LF (a lone LF also ends it); nullopt when the
    // stream ends first, an unfinished line included.
    std::optional<std::string> Line() {
        std::size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos)
            if (!Fill()) return std::nullopt;
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // Exactly n bytes; false when the stream ends first.
    bool Bytes(std::size_t n, std::string &out) {
        while (buf_.size() < n)
            if (!Fill()) return false;
        out.append(buf_, 0, n);
        buf_.erase(0, n);
        return true;
    }

    void ToEnd(std::string &out) {
        while (Fill()) {
        }
        out += buf_;
        buf_.clear();
    }

private:
    bool Fill() {
        char tmp[16384];
        std::size_t n = ch_.ReadSome(tmp, sizeof tmp, limit_());
        if (n == 0) return false;
        received_ += n;
        buf_.append(tmp, n);
        return true;
    }

    Channel &ch_;
    std::function<milliseconds()> limit_;
    std::string buf_;
    std::size_t received_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string EncodeFormBody(const std::vector<std::string> &formLines) {
    static const char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string_view raw, std::string &out) {
        for (unsigned char c : SanitizeUtf8(raw)) {
            if (c == ' ') out += '+';
            else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_')
                out += static_cast<char>(c);
            else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            }
        }
    };
    std::string body;
    for (std::size_t i = 0; i < formLines.size(); ++i) {
        if (i > 0) body += '&';
        std::string_view line = formLines[i];
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            encode(line, body);
        } else {
            encode(line.substr(0, eq), body);
            body += '=';
            encode(line.substr(eq + 1), body);
        }
    }
    return body;
}

struct TIdHTTP::Impl {
    CookieStore cookies;
};

TIdHTTP::TIdHTTP() : impl_(std::make_unique<Impl>()) {}
TIdHTTP::~TIdHTTP() = default;

// Asio reports a few failures (socket set-up, TLS context) by throwing; they
// reach the caller in the same form as every other socket failure.
std::string TIdHTTP::Post(const std::string &url, const std::vector<std::string> &formLines) try {
    const Clock::time_point deadline = Clock::now() + TotalTimeout;
    // The time an operation may take: its own limit, cut to what is left of
    // the post's.
    auto within = [deadline](milliseconds own) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) ThrowTimedOut();
        return std::min(own, left);
    };

    const TIdSSLIOHandlerSocketOpenSSL defaults;
    const TIdSSLIOHandlerSocketOpenSSL &tlsSettings = IOHandler ? *IOHandler : defaults;

    const std::string body = EncodeFormBody(formLines);
    Url current = ParseUrl(url);
    bool asGet = false;
    int redirects = 0;

    asio::io_context io;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<Channel> channel;

    auto open = [&](const Url &u) {
        channel.reset();
        tcp::resolver resolver(io);
        std::optional<error_code> rec;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(u.host, std::to_string(u.port), tcp::resolver::numeric_service,
                               [&](error_code ec, tcp::resolver::results_type r) {
                                   rec = ec;
                                   endpoints = std::move(r);
                               });
        io.restart();
        Clock::time_point limit = Clock::now() + within(ConnectTimeout);
        while (!rec && io.run_one_until(limit) != 0) {
        }
        if (!rec) {
            resolver.cancel();
            ThrowTimedOut();
        }
        if (*rec) ThrowSocketError(*rec);

        if (u.Tls() && !tls) {
            tls = std::make_unique<ssl::context>(ssl::context::tls_client);
            SSL_CTX *ctx = tls->native_handle();
            int version = tlsSettings.Method == TIdSSLIOHandlerSocketOpenSSL::sslvTLSv1     ? TLS1_VERSION
                          : tlsSettings.Method == TIdSSLIOHandlerSocketOpenSSL::sslvTLSv1_1 ? TLS1_1_VERSION
                                                                                            : TLS1_2_VERSION;
            SSL_CTX_set_min_proto_version(ctx, version);
            SSL_CTX_set_max_proto_version(ctx, version);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            if (tlsSettings.VerifyPeer) {
                SSL_CTX_set_default_verify_paths(ctx);
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            } else {
                SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
            }
        }
        auto ch = std::make_unique<Channel>(io, u, u.Tls() ? tls.get() : nullptr);
        ch->Connect(endpoints, within(ConnectTimeout));
        if (u.Tls()) ch->Handshake(within(tlsSettings.HandshakeIoTimeout), tlsSettings.VerifyPeer);
        channel = std::move(ch);
    };

    for (;;) {
        std::string request = (asGet ? "GET " : "POST ") + current.path + " HTTP/1.0\r\n";
        request += "Connection: keep-alive\r\n";
        request += "Content-Type: application/x-www-form-urlencoded\r\n";
        if (!asGet) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "Host: " + current.HostHeader() + "\r\n";
        if (!Accept.empty()) request += "Accept: " + Accept + "\r\n";
        if (!UserAgent.empty()) request += "User-Agent: " + UserAgent + "\r\n";
        std::string cookie = impl_->cookies.Header(current);
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        request += "\r\n";
        if (!asGet) request += body;

        // A connection the server kept open for this origin is used again;
        // should it turn out closed, the request goes once more on a new one.
        bool reused = channel && channel->Address().SameOrigin(current);
        if (!reused) open(current);

        Reply reply;
        for (int attempt = 0;; ++attempt) {
            error_code wec = channel->Write(request, within(IoTimeout));
            ReplyReader reader(*channel, [&] { return within(IoTimeout); });
            std::optional<std::string> line;
            if (!wec) {
                // Blank lines before a status line are tolerated.
                do line = reader.Line();
                while (line && line->empty());
            }
            if (reused && attempt == 0 && reader.NothingReceived() && (wec || !line)) {
                open(current);
                continue;
            }
            if (wec) {
                if (IsEof(wec)) throw EIdConnClosedGracefully();
                ThrowSocketError(wec);
            }

            // Status line and headers; interim 1xx replies (not 101) are passed over.
            for (;;) {
                if (!line) throw EIdConnClosedGracefully();
                reply = Reply{};
                reply.statusLine = *line;
                std::string version;
                std::size_t sp = line->find(' ');
                if (line->compare(0, 5, "HTTP/") == 0 && sp != std::string::npos && sp + 4 <= line->size() &&
                    std::all_of(line->begin() + sp + 1, line->begin() + sp + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
                    (sp + 4 == line->size() || (*line)[sp + 4] == ' '))
                    reply.status = std::stoi(line->substr(sp + 1, 3));
                else
                    reply.status = -1;
                version = line->substr(0, sp);
                for (;;) {
                    std::optional<std::string> h = reader.Line();
                    if (!h) throw EIdConnClosedGracefully();
                    if (h->empty()) break;
                    if ((h->front() == ' ' || h->front() == '\t') && !reply.headers.empty()) {
                        reply.headers.back().second += " " + TrimBlanks(*h);  // folded line
                        continue;
                    }
                    std::size_t colon = h->find(':');
                    if (colon == std::string::npos) continue;
                    reply.headers.emplace_back(TrimBlanks(h->substr(0, colon)), TrimBlanks(h->substr(colon + 1)));
                }
                for (auto &[n, v] : reply.headers)
                    if (SameTextAscii(n, "Set-Cookie")) impl_->cookies.Store(current, v);
                std::string connection = LowerAscii(reply.Header("Connection"));
                reply.keepAlive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                                        : connection.find("keep-alive") != std::string::npos;
                if (reply.status >= 100 && reply.status <= 199 && reply.status != 101) {
                    do line = reader.Line();
                    while (line && line->empty());
                    continue;
                }
                break;
            }
            if (reply.status == 101) {
                channel.reset();
                return {};
            }
            if (reply.status < 0) {
                channel.reset();
                throw EIdHTTPProtocolException(reply.status, reply.statusLine, {});
            }

            // The body: by chunks, by length, or up to the close.
            std::string te = LowerAscii(reply.Header("Transfer-Encoding"));
            bool chunked = te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0;
            std::string cl = TrimBlanks(reply.Header("Content-Length"));
            bool noBody = reply.status == 204 || reply.status == 304;
            if (noBody) {
            } else if (chunked) {
                for (;;) {
                    std::optional<std::string> sizeLine = reader.Line();
                    if (!sizeLine) throw EIdConnClosedGracefully();
                    std::string hexSize = TrimBlanks(sizeLine->substr(0, sizeLine->find(';')));
                    if (hexSize.empty() || hexSize.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
                        hexSize.size() > 15)
                        throw EIdHTTPProtocolException(reply.status, reply.statusLine, reply.body);
                    std::size_t size = std::stoull(hexSize, nullptr, 16);
                    if (size == 0) {
                        // Trailer lines up to the empty one.
                        for (;;) {
                            std::optional<std::string> t = reader.Line();
                            if (!t || t->empty()) break;
                        }
                        break;
                    }
                    if (!reader.Bytes(size, reply.body)) throw EIdConnClosedGracefully();
                    if (!reader.Line()) throw EIdConnClosedGracefully();  // the CR LF after the data
                }
            } else if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() <= 15) {
                if (!reader.Bytes(std::stoull(cl), reply.body)) throw EIdConnClosedGracefully();
            } else {
                reader.ToEnd(reply.body);
                reply.keepAlive = false;
            }
            break;
        }

        if (!reply.keepAlive) channel.reset();
        std::string text = ReplyString(reply.body, reply.Header("Content-Type"));

        if (reply.status >= 200 && reply.status <= 299) return text;
        std::string location = TrimBlanks(reply.Header("Location"));
        if (reply.status >= 300 && reply.status <= 399 && reply.status != 304 && !location.empty() &&
            HandleRedirects) {
            ++redirects;
            if (redirects >= RedirectMaximum) return {};
            Url next = ResolveLocation(current, location);
            if (reply.status == 303) asGet = true;
            if (channel && !channel->Address().SameOrigin(next)) channel.reset();
            current = next;
            continue;
        }
        throw EIdHTTPProtocolException(reply.status, reply.statusLine, text);
    }
} catch (const boost::system::system_error &e) {
    ThrowSocketError(e.code());
}

}  // namespace platform
