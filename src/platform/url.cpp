/*
 * Validates, takes apart and rebuilds http and https addresses, and URL-encodes form bodies.
 * Checked rejects any text holding a non-URI byte or a malformed escape, then Split cuts it into
 * scheme, authority, path and query. ParseUrl needs both a scheme and an authority and hands the
 * dot-free path to Build, which checks host and port and forms the request target. ResolveLocation
 * percent-encodes raw bytes first, then either builds the reference alone or merges it with the
 * base address. EncodeFormBody works on its own.
 */
#include "platform/url.h"

#include "platform/text.h"

#include <arpa/inet.h>

namespace platform {

namespace {

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Expects a hex digit; `| 0x20` folds upper case to lower, so 'B' gives 'b' - 'a' + 10 = 11.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Everything that may stand in a URI reference, '%' included so that
// escapes already present are kept.
bool IsUriChar(char c) { return IsAlnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos; }

// Characters a host name may hold once decoded; anything else (a CR, a
// blank, a colon) would leak into the Host header or the name lookup.
bool IsHostNameChar(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }

bool IsFormChar(char c) { return IsAlnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

// One byte as three characters, high nibble first, upper-case digits: 0xE9 gives "%E9".
void AppendEscaped(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Every '%' starts an escape of two hexadecimal digits.
bool EscapesWellFormed(std::string_view s) {
    // The `i + 2 >= size` test catches an escape cut short at the end: in "a%4", '%' sits at 1 and
    // 1 + 2 >= 3, so false.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
    return true;
}

// A URI reference taken apart (RFC 3986 appendix B); the fragment is dropped.
struct Reference {
    std::optional<std::string> scheme, authority, query;
    std::string path;
};

Reference Split(std::string_view s) {
    Reference r;
    // A scheme counts only when ':' comes before any '/', '?' or '#', is not first, and the text
    // starts with a letter. "a/b:c" has no scheme, and neither does "a_b:x", since '_' fails the
    // name check; either is left whole as a path.
    std::size_t stop = s.find_first_of(":/?#");
    if (stop != std::string_view::npos && stop > 0 && s[stop] == ':' &&
        ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) {
        std::string_view name = s.substr(0, stop);
        bool valid = name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.") ==
                     std::string_view::npos;
        if (valid) {
            r.scheme = LowerCaseAscii(name);
            s.remove_prefix(stop + 1);
        }
    }
    if (s.substr(0, 2) == "//") {
        // `end` is an absolute index, so the authority's length is end - 2; with no delimiter it
        // runs to the end.
        std::size_t end = s.find_first_of("/?#", 2);
        r.authority = std::string(s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    // The fragment goes before the query is split off, so "p?q#f" gives path "p" and query "q".
    // "p?" keeps an empty query, which differs from no query.
    s = s.substr(0, s.find('#'));
    std::size_t q = s.find('?');
    r.path = std::string(s.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(s.substr(q + 1));
    return r;
}

// RFC 3986 section 5.2.4: "." and ".." segments removed, those above the
// root included.
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    // Cuts from the last '/' on, so "/a/b" becomes "/a"; with no '/' it empties `out`, and on an
    // empty `out` it does nothing.
    auto dropLastSegment = [&out] {
        std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Trace of "/a/b/../c/./d": "/a" and "/b" are appended, "/../" drops "/b", "/c" is appended,
    // "/./" shrinks to "/", and "/d" gives "/a/c/d".
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") in.remove_prefix(3);
        else if (in.substr(0, 2) == "./") in.remove_prefix(2);
        else if (in.substr(0, 3) == "/./") in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.substr(0, 4) == "/../") in.remove_prefix(3), dropLastSegment();
        else if (in == "/..") in = "/", dropLastSegment();
        else if (in == "." || in == "..") in = {};
        else {
            // The search starts at 1 so that a leading '/' stays with its segment.
            std::size_t end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

// The decoded text of a percent-encoded component (escapes checked before).
std::string Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // "%41" gives 'A'; i then skips the two digits.
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The address of a resolved reference; nullopt for another scheme, a host
// that is neither a name nor an address literal, or a port out of range.
std::optional<Url> Build(const std::string &scheme, std::string_view authority, const std::string &path,
                         const std::optional<std::string> &query) {
    Url out;
    if (scheme != "http" && scheme != "https") return std::nullopt;
    out.scheme = scheme;
    std::size_t at = authority.rfind('@');  // user information is not used
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // A bracketed host must parse as IPv6 and is stored lower case without brackets and not
    // unescaped; after ']' only ":port" or nothing may follow.
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = LowerCaseAscii(authority.substr(1, close - 1));
        unsigned char buf[16];
        if (inet_pton(AF_INET6, out.host.c_str(), buf) != 1) return std::nullopt;
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        std::size_t colon = authority.find(':');
        // The name is unescaped before the character check, so "ex%41mple.com" becomes
        // "example.com", and an escaped CR or blank is rejected.
        out.host = LowerCaseAscii(Unescape(authority.substr(0, colon)));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (out.host.empty()) return std::nullopt;
        for (char c : out.host)
            if (!IsHostNameChar(c)) return std::nullopt;
    }
    if (port.empty()) {
        out.port = out.Tls() ? 443 : 80;
    } else {
        // At most five digits, then the range test: "00080" gives 80, while "0" and "65536" fail.
        // A bare "host:" leaves `port` empty and gets the default.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        unsigned long n = 0;
        for (char c : port) n = n * 10 + static_cast<unsigned long>(c - '0');
        if (n == 0 || n > 65535) return std::nullopt;
        out.port = static_cast<uint16_t>(n);
    }
    // An empty path becomes "/", and a relative one gets a leading '/'. A present but empty query
    // still adds "?".
    out.target = path.empty() ? "/" : path;
    if (out.target[0] != '/') out.target.insert(0, "/");
    if (query) out.target += "?" + *query;
    return out;
}

// `text` as a URI reference of well-formed escapes and URI characters only.
std::optional<Reference> Checked(std::string_view text) {
    for (char c : text)
        if (!IsUriChar(c)) return std::nullopt;
    if (!EscapesWellFormed(text)) return std::nullopt;
    return Split(text);
}

}  // namespace

std::string Url::HostHeader() const {
    // Only an IPv6 literal can hold ':', since names are limited to letters, digits, '-', '.' and
    // '_'. https on 443 gives "example.com", on 8443 "example.com:8443".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (Tls() ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
}

std::optional<Url> ParseUrl(std::string_view text) {
    std::optional<Reference> r = Checked(text);
    // "//host/p" lacks a scheme and "http:/p" lacks an authority, so both give nullopt.
    if (!r || !r->scheme || !r->authority) return std::nullopt;
    return Build(*r->scheme, *r->authority, RemoveDotSegments(r->path), r->query);
}

// RFC 3986 section 5.2.2, the base being an address with an authority.
std::optional<Url> ResolveLocation(const Url &base, std::string_view location) {
    std::string escaped;
    // A space becomes "%20" and each non-ASCII byte is escaped alone. '%' counts as a URI
    // character and is kept, so a stray "%zz" then fails Checked.
    for (char c : location) {
        if (IsUriChar(c)) escaped += c;
        else AppendEscaped(escaped, static_cast<unsigned char>(c));
    }
    std::optional<Reference> r = Checked(escaped);
    if (!r) return std::nullopt;
    // A reference with a scheme but no authority, such as "mailto:x", names no address here.
    if (r->scheme) return r->authority ? Build(*r->scheme, *r->authority, RemoveDotSegments(r->path), r->query)
                                       : std::nullopt;
    // "//other/x" keeps the base's scheme.
    if (r->authority) return Build(base.scheme, *r->authority, RemoveDotSegments(r->path), r->query);

    const std::string basePath = base.Path();
    std::optional<std::string> baseQuery;
    if (std::size_t q = base.target.find('?'); q != std::string::npos) baseQuery = base.target.substr(q + 1);
    std::string path;
    std::optional<std::string> query = r->query;
    // An empty path keeps the base path, and the base query too unless the reference brings one:
    // "?x" replaces only the query.
    if (r->path.empty()) {
        path = basePath;
        if (!query) query = baseQuery;
    } else if (r->path[0] == '/') {
        path = RemoveDotSegments(r->path);
    } else {
        // The base path up to its last '/' plus the reference: "/a/b" with "c/../d" gives
        // "/a/c/../d", then "/a/d".
        path = RemoveDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + r->path);
    }
    // HostHeader re-forms the base authority, which Build parses back to the same host and port.
    return Build(base.scheme, base.HostHeader(), path, query);
}

// {"a b=c&d", "x"} gives "a+b=c%26d&x". Only the first '=' splits, so "k=v=w" gives "k=v%3Dw", and
// a line without '=' adds no '='.
std::string EncodeFormBody(const std::vector<std::string> &formLines) {
    std::string body;
    auto encode = [&body](std::string_view raw) {
        for (char c : SanitizeUtf8(raw)) {
            if (c == ' ') body += '+';
            else if (IsFormChar(c)) body += c;
            else AppendEscaped(body, static_cast<unsigned char>(c));
        }
    };
    for (std::size_t i = 0; i < formLines.size(); ++i) {
        if (i > 0) body += '&';
        std::string_view line = formLines[i];
        std::size_t eq = line.find('=');
        encode(line.substr(0, eq));
        if (eq != std::string_view::npos) {
            body += '=';
            encode(line.substr(eq + 1));
        }
    }
    return body;
}

}  // namespace platform
