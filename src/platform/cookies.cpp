/*
 * Parses Set-Cookie headers into cookies and builds the Cookie header for later requests. Store
 * reads the name and value and then each attribute, rejects a Domain that does not match the
 * request host, and lets Max-Age win over Expires. It hands the cookie to Keep, which drops
 * expired entries, replaces a cookie with the same name, domain and path, and enforces the count
 * limits. Header drops expired cookies and filters by domain, path and Secure. It puts longer
 * paths first, then orders by a creation stamp that a replacement inherits.
 */
#include "platform/cookies.h"

#include "platform/text.h"

#include <arpa/inet.h>

#include <algorithm>

namespace platform {

namespace {

bool IsIpLiteral(const std::string &host) {
    // Sixteen bytes holds an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The date's tokens: runs of bytes between the delimiters of RFC 6265 5.1.1.
std::vector<std::string> DateTokens(const std::string &s) {
    // ':' (0x3A) and letters and digits are not delimiters, so "07:28:00" stays one token.
    auto isDelim = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    };
    std::vector<std::string> tokens;
    std::string cur;
    for (unsigned char c : s) {
        if (!isDelim(c)) {
            cur += static_cast<char>(c);
            continue;
        }
        if (!cur.empty()) tokens.push_back(cur);
        cur.clear();
    }
    if (!cur.empty()) tokens.push_back(cur);
    return tokens;
}

// minN..maxN digits at `from`; -1 when fewer. `end` is left after them.
int DigitsAt(const std::string &t, std::size_t from, std::size_t minN, std::size_t maxN, std::size_t &end) {
    std::size_t i = from;
    while (i < t.size() && i - from < maxN && t[i] >= '0' && t[i] <= '9') ++i;
    if (i - from < minN) return -1;
    end = i;
    return std::stoi(t.substr(from, i - from));
}

// Used to reject tokens with more digits than allowed: "12345" as a year reads "1234", then a
// digit follows, so it is refused.
bool DigitFollows(const std::string &t, std::size_t end) { return end < t.size() && t[end] >= '0' && t[end] <= '9'; }

struct DateParts {
    std::optional<int> hour, minute, second, day, month, year;

    // Hour, minute and second each take 1–2 digits and are set together; text after the seconds is
    // ignored, so "9:05:3" gives 9, 5, 3.
    bool TakeTime(const std::string &t) {
        std::size_t end = 0;
        int h = DigitsAt(t, 0, 1, 2, end);
        if (h < 0 || end >= t.size() || t[end] != ':') return false;
        int m = DigitsAt(t, end + 1, 1, 2, end);
        if (m < 0 || end >= t.size() || t[end] != ':') return false;
        int s = DigitsAt(t, end + 1, 1, 2, end);
        if (s < 0) return false;
        hour = h, minute = m, second = s;
        return true;
    }
    bool TakeMonth(const std::string &t) {
        static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
        // Only the first three letters count, case-insensitively: "September" gives "sep", stored
        // as 8, already zero-based for tm_mon.
        if (t.size() < 3) return false;
        std::string m = LowerCaseAscii(t.substr(0, 3));
        for (int i = 0; i < 12; ++i)
            if (m == months[i]) return month = i, true;
        return false;
    }
    bool TakeNumber(const std::string &t, std::optional<int> &field, std::size_t minN, std::size_t maxN) {
        std::size_t end = 0;
        int n = DigitsAt(t, 0, minN, maxN, end);
        if (n < 0 || DigitFollows(t, end)) return false;
        // Two-digit years 70–99 become 19xx, and 0–69 become 20xx. Since reading starts at 0, end
        // is the digit count, so "0069" stays 69 and is rejected below as before 1601.
        if (&field == &year && n >= 70 && n <= 99) n += 1900;
        else if (&field == &year && n <= 69 && end <= 2) n += 2000;
        field = n;
        return true;
    }
};

bool DomainMatch(const std::string &host, const std::string &domain) {
    // An IP literal matches only exactly; a name also matches as a suffix after a dot:
    // "a.foo.test" is in "foo.test", but "afoo.test" is not.
    if (host == domain) return true;
    if (IsIpLiteral(host)) return false;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(const std::string &requestPath, const std::string &cookiePath) {
    if (requestPath == cookiePath) return true;
    // A shorter request path fails this compare. Store always gives cookiePath a leading '/', so
    // back() is defined. "/docs" matches "/docs/a" but not "/docsx".
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string DefaultCookiePath(const std::string &path) {
    if (path.empty() || path[0] != '/') return "/";
    std::size_t last = path.rfind('/');
    if (last == 0) return "/";
    // "/a/b/c" gives "/a/b"; "/a" gives "/" above.
    return path.substr(0, last);
}

// Max-Age as an expiry time; nullopt when it is not a number.
std::optional<std::time_t> MaxAgeExpiry(const std::string &val, std::time_t now) {
    // Accepts only an optional leading '-' followed by digits.
    if (val.empty() || val == "-" || val.find_first_not_of("-0123456789") != std::string::npos ||
        val.find('-', 1) != std::string::npos)
        return std::nullopt;
    constexpr long long kFar = 1LL << 40;
    long long secs = 0;
    try {
        secs = std::stoll(val);
    } catch (...) {
        // A value too large for long long clamps to the far limit, or to -1 if negative.
        secs = val[0] == '-' ? -1 : kFar;
    }
    // Zero or less gives expiry 0, already past, so the cookie only deletes; otherwise it is
    // capped at 2^40 seconds from now.
    return secs <= 0 ? 0 : now + static_cast<std::time_t>(std::min(secs, kFar));
}

}  // namespace

std::optional<std::time_t> ParseCookieDate(const std::string &s) {
    DateParts p;
    // Each token is tried as time, day, month, then year, and each field is filled at most once.
    // "Wed, 21 Oct 2015 07:28:00 GMT" gives day 21, month 9, year 2015 and 07:28:00; "Wed" and
    // "GMT" match nothing.
    for (const std::string &t : DateTokens(s)) {
        if (!p.hour && p.TakeTime(t)) continue;
        if (!p.day && p.TakeNumber(t, p.day, 1, 2)) continue;
        if (!p.month && p.TakeMonth(t)) continue;
        if (!p.year) p.TakeNumber(t, p.year, 2, 4);
    }
    // Minute and second are set together with the hour, so checking the hour covers them.
    if (!p.hour || !p.day || !p.month || !p.year) return std::nullopt;
    if (*p.day < 1 || *p.day > 31 || *p.year < 1601 || *p.hour > 23 || *p.minute > 59 || *p.second > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *p.year - 1900;
    tm.tm_mon = *p.month;
    tm.tm_mday = *p.day;
    tm.tm_hour = *p.hour;
    tm.tm_min = *p.minute;
    tm.tm_sec = *p.second;
    // timegm reads the fields as UTC.
    return timegm(&tm);
}

void CookieStore::Store(const Url &url, const std::string &header) {
    if (header.size() > kMaxCookieBytes) return;
    // A line break or other control byte would end up inside a request's
    // Cookie header.
    for (unsigned char ch : header)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return;
    std::time_t now = std::time(nullptr);
    // The name and value are the text before the first ';'; without '=' the header is ignored.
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
    c.path = DefaultCookiePath(url.Path());
    // Walks one attribute per ';'; with no ';' at all, semi is npos and the loop is skipped. A
    // later attribute of the same name overrides an earlier one.
    for (std::size_t pos = semi; pos != std::string::npos;) {
        std::size_t next = header.find(';', pos + 1);
        std::string av = header.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
        std::size_t aeq = av.find('=');
        std::string key = LowerCaseAscii(TrimBlanks(av.substr(0, aeq)));
        std::string val = aeq == std::string::npos ? "" : TrimBlanks(av.substr(aeq + 1));
        if (key == "expires") {
            if (auto t = ParseCookieDate(val)) expires = *t;
        } else if (key == "max-age") {
            if (auto t = MaxAgeExpiry(val, now)) maxAge = *t;
        } else if (key == "domain") {
            domainAttr = LowerCaseAscii(val);
            // A leading dot is dropped, so ".foo.test" and "foo.test" store the same domain.
            if (!domainAttr.empty() && domainAttr[0] == '.') domainAttr.erase(0, 1);
        } else if (key == "path") {
            c.path = (!val.empty() && val[0] == '/') ? val : DefaultCookiePath(url.Path());
        } else if (key == "secure") {
            c.secure = true;
        }
    }
    // A Domain attribute not matching the request host rejects the whole cookie.
    if (!domainAttr.empty() && !DomainMatch(url.host, domainAttr)) return;
    c.hostOnly = domainAttr.empty();
    c.domain = c.hostOnly ? url.host : domainAttr;
    // Max-Age wins over Expires whatever their order in the header.
    c.expiry = maxAge ? maxAge : expires;
    Keep(std::move(c), now);
}

// A cookie replaces the one of the same name, domain and path (keeping its
// place in the order); a past expiry only deletes; a new one beyond the
// domain's or the store's count is dropped.
void CookieStore::Keep(Cookie c, std::time_t now) {
    DropExpired(now);
    // Every Keep advances the counter, even when the cookie is then dropped.
    c.creation = ++counter_;
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie &o) {
        return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    const bool replaces = same != cookies_.end();
    if (replaces) {
        // A replacement keeps the old creation stamp, so its place in Header's order stays the
        // same.
        c.creation = same->creation;
        cookies_.erase(same);
    }
    if (c.expiry && *c.expiry <= now) return;
    if (!replaces) {
        auto sameDomain = std::count_if(cookies_.begin(), cookies_.end(), [&](const Cookie &o) { return o.domain == c.domain; });
        // Limits apply only to new cookies; a replacement never grows the count.
        if (cookies_.size() >= kMaxCookies || static_cast<std::size_t>(sameDomain) >= kMaxPerDomain) return;
    }
    cookies_.push_back(std::move(c));
}

void CookieStore::DropExpired(std::time_t now) {
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                  [&](const Cookie &c) { return c.expiry && *c.expiry <= now; }),
                   cookies_.end());
}

std::string CookieStore::Header(const Url &url) {
    DropExpired(std::time(nullptr));
    std::string path = url.Path();
    std::vector<const Cookie *> match;
    for (const Cookie &c : cookies_) {
        // A host-only cookie needs the exact host; a domain cookie also goes to its subdomains.
        if (c.hostOnly ? url.host != c.domain : !DomainMatch(url.host, c.domain)) continue;
        if (!PathMatch(path, c.path)) continue;
        if (c.secure && !url.Tls()) continue;
        match.push_back(&c);
    }
    // Longer paths first, then older cookies; a stable sort keeps ties in storage order.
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

}  // namespace platform
