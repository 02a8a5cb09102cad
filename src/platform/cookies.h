// The client's cookie store: in memory for the run, filled from every
// Set-Cookie header read and returned by the usual rules of domain, path,
// expiry and Secure (RFC 6265), within the limits browsers keep: a cookie
// of at most 4,096 bytes, at most 50 per domain and 3,000 in all; what
// would go beyond them is not stored.
#pragma once

#include "platform/url.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A cookie date ("Expires=") read the lenient way RFC 6265 prescribes;
// nullopt when it is not a date.
std::optional<std::time_t> ParseCookieDate(const std::string &text);

class CookieStore {
public:
    static constexpr std::size_t kMaxCookieBytes = 4096;
    static constexpr std::size_t kMaxPerDomain = 50;
    static constexpr std::size_t kMaxCookies = 3000;

    // One Set-Cookie header of a reply from `url`; one longer than
    // kMaxCookieBytes or holding a control character other than a tab is
    // ignored.
    void Store(const Url &url, const std::string &header);
    // The Cookie header for a request to `url`; empty when none matches.
    std::string Header(const Url &url);

private:
    struct Cookie {
        std::string name, value, domain, path;
        bool hostOnly = true, secure = false;
        std::optional<std::time_t> expiry;
        uint64_t creation = 0;
    };
    void Keep(Cookie c, std::time_t now);
    void DropExpired(std::time_t now);

    std::vector<Cookie> cookies_;
    uint64_t counter_ = 0;
};

}  // namespace platform
