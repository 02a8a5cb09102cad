// Addresses of the service requests: an absolute http or https URL taken
// apart, a Location header resolved against it, the Host header's text, and
// the URL-encoded form body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal without its brackets
    uint16_t port = 0;
    std::string target;  // path and query as they go on the request line; never empty

    bool Tls() const { return scheme == "https"; }
    std::string Path() const { return target.substr(0, target.find('?')); }
    bool SameOrigin(const Url &o) const { return scheme == o.scheme && host == o.host && port == o.port; }
    // The Host header: brackets around an IPv6 literal, the port only when
    // it is not the scheme's own.
    std::string HostHeader() const;
    std::string Text() const { return scheme + "://" + HostHeader() + target; }
};

// An absolute http or https URL with a host name or address literal and a
// port from 1 to 65535; nullopt for anything else.
std::optional<Url> ParseUrl(std::string_view text);

// The address a Location header names: a reference resolved against the
// current address by the rules of RFC 3986 (dot segments removed, also
// those that would climb above the root). Bytes that may not stand in a
// URI (blanks, control characters, non-ASCII) are percent-encoded first, so
// nothing raw reaches the request line. nullopt when it names no address
// that ParseUrl accepts.
std::optional<Url> ResolveLocation(const Url &base, std::string_view location);

// The form body: each line split at its first '=', both sides read as UTF-8
// (malformed bytes as U+FFFD) and encoded (space as '+', A-Z a-z 0-9 * - . _
// kept, every other byte as %XX), pairs joined with '&'.
std::string EncodeFormBody(const std::vector<std::string> &formLines);

}  // namespace platform
