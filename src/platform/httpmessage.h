// The bytes of one exchange as this client writes and reads them: the
// request head in its fixed order, and replies read as lines, the lenient
// way: LF ends a line and a CR before it is dropped, the status is the
// number after the status line's first blank whatever follows it, header
// lines are split at their first colon and other lines passed over, and the
// body is framed by chunked coding, else Content-Length, else the close. No
// line or header has a size limit of its own; a whole reply has one.
#pragma once

#include "platform/url.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A POST (or, after a 303, a GET without body) of a URL-encoded form:
// request line, Connection, Content-Type, Content-Length, Host, Accept,
// User-Agent and Cookie in that order (those given empty left out), the
// empty line and the body.
std::string RequestText(const Url &url, bool asGet, const std::string &body, const std::string &accept,
                        const std::string &userAgent, const std::string &cookie);

struct ReplyHead {
    int status = -1;         // -1 when the status line names no number
    std::string statusLine;  // as the server sent it, without its line end
    std::vector<std::pair<std::string, std::string>> fields;  // in order; names and values trimmed

    // The first field of that name (ASCII case ignored); "" when none.
    std::string Field(std::string_view name) const;
    // Whether a field of that name lists the token (comma-separated, ASCII case ignored).
    bool HasToken(std::string_view name, std::string_view token) const;
};

struct Reply : ReplyHead {
    std::string body;
    std::exception_ptr bodyFailure;  // why the body is not whole, if it is not
    bool keepAlive = false;          // the reply asks for it and the connection is fit for another request
};

class ReplyReader {
public:
    // Up to `size` bytes from the peer; 0 once it has closed.
    using Source = std::function<std::size_t(char *, std::size_t)>;

    // Beyond `limit` bytes a reply fails with "Socket Error # 10055" / "No
    // buffer space available.".
    ReplyReader(Source source, std::size_t limit);

    // The final reply: interim 1xx replies other than 101 are passed over;
    // `onHead` sees every head, theirs included. The peer closing before
    // the head is whole is EIdConnClosedGracefully; a failure while the
    // body is read is kept in `bodyFailure`, except the size limit, which
    // always throws. After a 101, nothing more is read.
    Reply Read(const std::function<void(const ReplyHead &)> &onHead);

private:
    bool Fill();
    bool Line(std::string &line);
    ReplyHead ReadHead();
    bool ReadBody(const ReplyHead &head, std::string &body, bool &untilClose);
    bool Take(std::string &body, std::size_t count);

    Source source_;
    std::size_t limit_, taken_ = 0;
    bool closed_ = false;
    std::string buffer_;
    std::size_t pos_ = 0;   // start of the bytes not yet used
    std::size_t scan_ = 0;  // bytes before this hold no line end
};

}  // namespace platform
