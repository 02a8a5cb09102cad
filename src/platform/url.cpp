#include "platform/url.h"

#include "platform/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL is compiled into this one file.
#include <boost/url/src.hpp>

namespace platform {

namespace urls = boost::urls;

namespace {

constexpr urls::grammar::lut_chars kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Characters a host name may hold once decoded; anything else (a CR, a
// blank, a colon) would leak into the Host header or the name lookup.
constexpr urls::grammar::lut_chars kHostNameChars = kAlnum + "-._";

// Everything that may stand in a URI reference, '%' included so that
// escapes already present are kept.
constexpr urls::grammar::lut_chars kUriChars = kAlnum + "-._~:/?#[]@!$&'()*+,;=%";

constexpr urls::grammar::lut_chars kFormChars = kAlnum + "*-._";

std::optional<Url> FromView(const urls::url_view_base &u) {
    Url out;
    if (u.scheme_id() == urls::scheme::https) out.scheme = "https";
    else if (u.scheme_id() == urls::scheme::http) out.scheme = "http";
    else return std::nullopt;
    if (!u.has_authority()) return std::nullopt;
    switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: out.host = u.host_address(); break;
    case urls::host_type::name:
        out.host = LowerCaseAscii(u.host_address());
        if (out.host.empty() || urls::grammar::find_if_not(out.host.data(), out.host.data() + out.host.size(),
                                                           kHostNameChars) != out.host.data() + out.host.size())
            return std::nullopt;
        break;
    default: return std::nullopt;
    }
    if (u.has_port() && !u.port().empty()) {
        // Boost.URL keeps only the low 16 bits of a port beyond 65535.
        std::string digits = u.port();
        if (digits.size() > 5 || std::stoul(digits) == 0 || std::stoul(digits) > 65535) return std::nullopt;
        out.port = static_cast<uint16_t>(std::stoul(digits));
    } else {
        out.port = out.Tls() ? 443 : 80;
    }
    out.target = u.encoded_target();
    if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
    return out;
}

}  // namespace

std::string Url::HostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (Tls() ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
}

std::optional<Url> ParseUrl(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return FromView(*parsed);
}

std::optional<Url> ResolveLocation(const Url &base, std::string_view location) {
    std::string escaped = urls::encode(location, kUriChars);
    auto ref = urls::parse_uri_reference(escaped);
    const std::string baseText = base.Text();
    auto from = urls::parse_absolute_uri(baseText);
    if (!ref || !from) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*from, *ref, resolved)) return std::nullopt;
    return FromView(resolved);
}

std::string EncodeFormBody(const std::vector<std::string> &formLines) {
    urls::encoding_opts opts;
    opts.space_as_plus = true;
    std::string body;
    for (std::size_t i = 0; i < formLines.size(); ++i) {
        if (i > 0) body += '&';
        std::string_view line = formLines[i];
        std::size_t eq = line.find('=');
        body += urls::encode(SanitizeUtf8(line.substr(0, eq)), kFormChars, opts);
        if (eq != std::string_view::npos) body += '=' + urls::encode(SanitizeUtf8(line.substr(eq + 1)), kFormChars, opts);
    }
    return body;
}

}  // namespace platform
