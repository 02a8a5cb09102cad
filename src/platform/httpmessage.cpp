#include "platform/httpmessage.h"

#include "platform/exceptions.h"
#include "platform/text.h"

#include <cerrno>

namespace platform {

namespace {

constexpr std::size_t kReadSize = 16384;

// The size limit: not a failure of the body that a failure status could
// stand in for.
class ReplyTooLarge : public EIdSocketError {
public:
    ReplyTooLarge() : EIdSocketError(SocketErrorFromErrno(ENOBUFS)) {}
};

// The number after the line's first blank; -1 when none stands there.
int StatusOf(const std::string &line) {
    std::size_t begin = line.find(' ');
    if (begin == std::string::npos) return -1;
    begin = line.find_first_not_of(" \t", begin);
    if (begin == std::string::npos) return -1;
    std::size_t end = std::min(line.find_first_of(" \t", begin), line.size());
    if (end - begin > 9) return -1;
    int code = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// Decimal or hexadecimal digits as a count, saturating at `cap` + 1; false
// when `digits` is empty or holds anything else.
bool CountOf(std::string_view digits, int base, std::size_t cap, std::size_t &count) {
    if (digits.empty()) return false;
    count = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                      : -1;
        if (d < 0) return false;
        count = std::min(count * static_cast<std::size_t>(base) + static_cast<std::size_t>(d), cap + 1);
    }
    return true;
}

}  // namespace

std::string RequestText(const Url &url, bool asGet, const std::string &body, const std::string &accept,
                        const std::string &userAgent, const std::string &cookie) {
    std::string out;
    out.reserve(256 + url.target.size() + cookie.size() + (asGet ? 0 : body.size()));
    out += asGet ? "GET " : "POST ";
    out += url.target;
    out += " HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    if (!asGet) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Host: " + url.HostHeader() + "\r\n";
    if (!accept.empty()) out += "Accept: " + accept + "\r\n";
    if (!userAgent.empty()) out += "User-Agent: " + userAgent + "\r\n";
    if (!cookie.empty()) out += "Cookie: " + cookie + "\r\n";
    out += "\r\n";
    if (!asGet) out += body;
    return out;
}

std::string ReplyHead::Field(std::string_view name) const {
    for (const auto &[n, v] : fields)
        if (SameTextAscii(n, name)) return v;
    return {};
}

bool ReplyHead::HasToken(std::string_view name, std::string_view token) const {
    for (const auto &[n, v] : fields) {
        if (!SameTextAscii(n, name)) continue;
        for (std::size_t pos = 0; pos <= v.size();) {
            std::size_t comma = std::min(v.find(',', pos), v.size());
            if (SameTextAscii(TrimBlanks(std::string_view(v).substr(pos, comma - pos)), token)) return true;
            pos = comma + 1;
        }
    }
    return false;
}

ReplyReader::ReplyReader(Source source, std::size_t limit) : source_(std::move(source)), limit_(limit) {}

// More bytes from the peer at the buffer's end; false once it has closed.
bool ReplyReader::Fill() {
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        buffer_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kReadSize);
    std::size_t n = 0;
    try {
        n = source_(buffer_.data() + had, kReadSize);
    } catch (...) {
        buffer_.resize(had);
        throw;
    }
    buffer_.resize(had + n);
    closed_ = n == 0;
    taken_ += n;
    if (taken_ > limit_) throw ReplyTooLarge();
    return n > 0;
}

// The next line without its LF and a CR before it; false when the peer
// closes first.
bool ReplyReader::Line(std::string &line) {
    for (;;) {
        std::size_t eol = buffer_.find('\n', scan_);
        if (eol != std::string::npos) {
            std::size_t end = eol > pos_ && buffer_[eol - 1] == '\r' ? eol - 1 : eol;
            line.assign(buffer_, pos_, end - pos_);
            pos_ = scan_ = eol + 1;
            return true;
        }
        scan_ = buffer_.size();
        if (!Fill()) return false;
    }
}

// Appends `count` bytes of the reply to `body`; false when the peer closes first.
bool ReplyReader::Take(std::string &body, std::size_t count) {
    for (;;) {
        std::size_t n = std::min(count, buffer_.size() - pos_);
        body.append(buffer_, pos_, n);
        pos_ += n;
        scan_ = std::max(scan_, pos_);
        count -= n;
        if (count == 0) return true;
        if (!Fill()) return false;
    }
}

ReplyHead ReplyReader::ReadHead() {
    ReplyHead head;
    std::string line;
    do {  // blank lines before the status line are passed over
        if (!Line(line)) throw EIdConnClosedGracefully();
    } while (line.empty());
    head.statusLine = line;
    head.status = StatusOf(line);
    for (;;) {
        if (!Line(line)) throw EIdConnClosedGracefully();
        if (line.empty()) return head;
        if (line[0] == ' ' || line[0] == '\t') {
            // A folded line continues the field before it; one before any
            // field is passed over.
            if (head.fields.empty()) continue;
            std::string more = TrimBlanks(line);
            std::string &value = head.fields.back().second;
            if (!more.empty()) value += value.empty() ? more : " " + more;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        head.fields.emplace_back(TrimBlanks(std::string_view(line).substr(0, colon)),
                                 TrimBlanks(std::string_view(line).substr(colon + 1)));
    }
}

// The body as the head frames it; false when it ends before it should.
bool ReplyReader::ReadBody(const ReplyHead &head, std::string &body, bool &untilClose) {
    untilClose = false;
    if (head.status == 204 || head.status == 304) return true;
    std::size_t count = 0;
    if (head.HasToken("Transfer-Encoding", "chunked")) {
        std::string line;
        for (;;) {
            if (!Line(line)) return false;
            std::string size = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
            if (!CountOf(size, 16, limit_, count)) return false;
            if (count == 0) break;
            if (!Take(body, count) || !Line(line)) return false;  // the data, then its line end
        }
        // The trailer, up to its empty line; a close in its place ends it too.
        while (Line(line) && !line.empty()) {
        }
        return true;
    }
    if (CountOf(TrimBlanks(head.Field("Content-Length")), 10, limit_, count)) {
        body.reserve(std::min<std::size_t>(count, 1 << 20));
        return Take(body, count);
    }
    untilClose = true;
    do {
        body.append(buffer_, pos_, std::string::npos);
        pos_ = scan_ = buffer_.size();
    } while (Fill());
    return true;
}

Reply ReplyReader::Read(const std::function<void(const ReplyHead &)> &onHead) {
    for (;;) {
        ReplyHead head = ReadHead();
        onHead(head);
        if (head.status >= 100 && head.status <= 199 && head.status != 101) continue;
        Reply reply;
        static_cast<ReplyHead &>(reply) = std::move(head);
        if (reply.status == 101) return reply;
        bool whole = false, untilClose = false;
        try {
            whole = ReadBody(reply, reply.body, untilClose);
        } catch (const ReplyTooLarge &) {
            throw;
        } catch (const Exception &) {
            reply.bodyFailure = std::current_exception();
        }
        if (!whole && !reply.bodyFailure) reply.bodyFailure = std::make_exception_ptr(EIdConnClosedGracefully());
        reply.keepAlive = whole && !untilClose && !closed_ && pos_ == buffer_.size() && reply.HasToken("Connection", "keep-alive") &&
                          !reply.HasToken("Connection", "close");
        return reply;
    }
}

}  // namespace platform
