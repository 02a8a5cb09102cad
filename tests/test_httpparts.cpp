// The HTTP client's parts on their own: Location resolution, cookie dates
// and the reply text's character sets.
#include <gtest/gtest.h>

#include "platform/cookies.h"
#include "platform/replytext.h"
#include "platform/url.h"

using platform::ParseUrl;
using platform::ReplyString;
using platform::ResolveLocation;

// Each Location is resolved against base as a URI reference and compared through Text(). For
// example, "../../b/./c#frag" merges with the base folder to /api/recibir/../../b/./c, which
// collapses to /b/c, and the fragment is dropped.
TEST(Location, ResolvedAgainstTheCurrentAddressAndNothingRawOnTheRequestLine) {
    const platform::Url base = *ParseUrl("https://Logbook.example:8443/api/recibir/qso?x=1#f");
    // Text() lowercases the host and leaves out the fragment, while the non-default port 8443
    // stays.
    EXPECT_EQ(base.Text(), "https://logbook.example:8443/api/recibir/qso?x=1");
    struct Case {
        const char *location;
        const char *resolved;  // "" = not followed
    } cases[] = {
        {"otra?y=2", "https://logbook.example:8443/api/recibir/otra?y=2"},
        {"../../b/./c#frag", "https://logbook.example:8443/b/c"},
        {"?z", "https://logbook.example:8443/api/recibir/qso?z"},
        {"//other.example/x", "https://other.example/x"},
        {"HTTP://[::1]:80", "http://[::1]/"},
        {"https://h.example:443/", "https://h.example/"},
        {"/a b\tc\xC3\xB1\r\nX-Injected: 1", "https://logbook.example:8443/a%20b%09c%C3%B1%0D%0AX-Injected:%201"},
        {"ftp://files.example/x", ""},
        {"https://h.example:99999/", ""},
        {"https://h.example:0/", ""},
        {"https://bad%0D%0Ahost/", ""},
        {"https://bad%20host/", ""},
        {"/%zz", ""},
        // Dot segments go, those above the root included.
        {"../../../x", "https://logbook.example:8443/x"},
        {"/a/./b/../../../c/.", "https://logbook.example:8443/c/"},
        {".", "https://logbook.example:8443/api/recibir/"},
        {"..", "https://logbook.example:8443/api/"},
        {"../x", "https://logbook.example:8443/api/x"},
        {"//other.example", "https://other.example/"},
        {"H:?", ""},
        {"https://user@h.example/p", "https://h.example/p"},
        {"https://[::1/", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        // These give no URL: schemes other than http and https, ports 0 and 99999, escapes in a
        // host, a bad escape or an unclosed bracket. Default ports and user info are dropped.
        // Blanks, control bytes and non-ASCII bytes are percent-encoded, so a CR LF in the value
        // cannot end the request line.
        auto u = ResolveLocation(base, c.location);
        EXPECT_EQ(u ? u->Text() : "", c.resolved);
    }
}

// The reading is lenient: the weekday is optional, the month may be in any case, a one-digit hour
// is accepted and no zone is needed. "94" counts as 1994 and "69" as 2069, and the asctime form
// gives the same instant as the RFC 850 form. Years before 1601, day 32, hour 24 or a missing time
// give nothing.
TEST(CookieDate, ReadTheLenientWay) {
    struct Case {
        const char *text;
        // Empty when the text is rejected; the 2100 instant lies above the signed 32-bit range.
        std::optional<std::time_t> time;
    } cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 2100 23:59:59 GMT", 4133980799},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"6 nov 69 8:49:37", 3150953377},
        {"Nov 6 08:49:37 1600", std::nullopt},  // before 1601
        {"Nov 32 08:49:37 1994", std::nullopt},
        {"Nov 6 24:00:00 1994", std::nullopt},
        {"Nov 6 1994", std::nullopt},  // no time
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::ParseCookieDate(c.text), c.time);
    }
}

// The body is decoded in the set the content type names, or else in the set an XML declaration
// names. Each ASCII character is then kept, and every other character, valid or not, becomes one
// '?'. With no usable set, each byte above 0x7F gives its own '?'.
TEST(ReplyText, EveryNamedSetIsDecodedThenOneQuestionMarkPerCharacter) {
    struct Case {
        const char *name;
        // Bodies holding NUL bytes are built with an explicit length, since a std::string made
        // from a bare char pointer stops at the first NUL.
        std::string body, contentType, text;
    } cases[] = {
        {"utf-32", std::string("\xFF\xFE\0\0o\0\0\0k\0\0\0", 12), "text/plain; charset=UTF-32", "ok"},
        {"utf-32be", std::string("\0\0\0o\0\0\0\xF1", 8), "text/plain; charset=utf-32be", "o?"},
        {"shift_jis trail byte", "\x83\x5C" "ok", "text/plain; charset=Shift_JIS", "?ok"},
        {"euc-jp", "\xA4\xA2\xA4\xA4ok", "text/plain; charset=\"EUC-JP\"", "??ok"},
        {"gb2312", "\xC4\xE3\xBA\xC3 ok", "text/html; charset=gb2312", "?? ok"},
        {"latin-1", "a\xF1o", "text/plain; charset=iso-8859-1", "a?o"},
        {"utf-16 with its mark", std::string("\xFE\xFF\0o\0k", 6), "text/plain; charset=utf-16", "ok"},
        {"xml declares its set", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\x83\x5C", "application/xml",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>?"},
        {"unknown set: byte by byte", "a\xC3\xB1o", "text/plain; charset=x-no-such-set", "a??o"},
        {"no set: byte by byte", "a\xC3\xB1o", "application/octet-stream", "a??o"},
        {"malformed utf-8", "a\xFF\xC3", "text/plain; charset=utf-8", "a??"},
        // One '?' per invalid code unit, the rest read in step.
        {"utf-16 without a mark is big-endian", std::string("\0o\0k", 4), "text/plain; charset=utf-16", "ok"},
        {"utf-32 without a mark is big-endian", std::string("\0\0\0o\0\0\0k", 8), "text/plain; charset=utf-32", "ok"},
        {"utf-16le mark", std::string("\xFF\xFEo\0k\0", 6), "text/plain; charset=utf-16", "ok"},
        {"utf-16 pair is one character", std::string("\xD8\x3D\xDE\x00\0k", 6), "text/plain; charset=utf-16be", "?k"},
        {"utf-16 lone surrogates", std::string("o\0\x00\xD8k\0\x00\xDCo\0", 10), "text/plain; charset=utf-16le", "o?k?o"},
        {"utf-16 cut-off unit", std::string("\0o\0", 3), "text/plain; charset=utf-16", "o?"},
        {"utf-32 beyond U+10FFFF", std::string("o\0\0\0\0\0\x11\0k\0\0\0", 12), "text/plain; charset=utf-32le", "o?k"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A Shift_JIS pair whose trail byte falls in the ASCII range still gives one '?'. UTF-16
        // and UTF-32 without a mark read as big-endian. A surrogate pair is one '?', and so is
        // each lone surrogate, odd last byte or value above U+10FFFF, with decoding kept in step.
        EXPECT_EQ(ReplyString(c.body, c.contentType), c.text);
    }
}
