#include "platform/replytext.h"

#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace platform {

namespace {

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string HeaderParam(const std::string &value, const std::string &param) {
    std::size_t pos = value.find(';');
    while (pos != std::string::npos) {
        std::size_t next = value.find(';', pos + 1);
        std::string p = value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        std::size_t eq = p.find('=');
        if (eq != std::string::npos && LowerCaseAscii(TrimBlanks(p.substr(0, eq))) == param) {
            std::string v = TrimBlanks(p.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = next;
    }
    return {};
}

std::string XmlDeclaredCharset(const std::string &head) {
    if (head.compare(0, 5, "<?xml") != 0) return {};
    std::size_t end = head.find("?>");
    std::size_t at = head.find("encoding");
    if (at == std::string::npos || at > end) return {};
    at = head.find_first_of("\"'", at);
    if (at == std::string::npos) return {};
    std::size_t close = head.find(head[at], at + 1);
    if (close == std::string::npos) return {};
    return head.substr(at + 1, close - at - 1);
}

std::string HtmlMetaCharset(const std::string &head) {
    for (std::size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
        std::size_t end = head.find('>', meta);
        std::string tag = head.substr(meta, end == std::string::npos ? std::string::npos : end - meta);
        std::size_t at = tag.find("charset=");
        if (at == std::string::npos) continue;
        std::size_t b = at + 8;
        while (b < tag.size() && (tag[b] == '"' || tag[b] == '\'' || tag[b] == ' ')) ++b;
        std::size_t e = tag.find_first_of("\"'; />", b);
        return tag.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    return {};
}

// The set the reply names, or that an HTML, XML or JSON body implies.
std::string CharsetOf(const std::string &body, const std::string &contentType) {
    std::string charset = LowerCaseAscii(HeaderParam(contentType, "charset"));
    if (!charset.empty()) return charset;
    std::string type = LowerCaseAscii(TrimBlanks(contentType.substr(0, contentType.find(';'))));
    bool xml = type == "text/xml" || type == "application/xml" || EndsWith(type, "+xml");
    bool json = type == "application/json" || EndsWith(type, "+json");
    std::string head = LowerCaseAscii(body.substr(0, 1024));
    if (xml) charset = XmlDeclaredCharset(head);
    if (type == "text/html") charset = HtmlMetaCharset(head);
    if (charset.empty() && (xml || json)) charset = "utf-8";
    return charset;
}

// One '?' per character outside ASCII.
std::string PerCharacterUtf8(const std::string &utf8) {
    std::string valid = SanitizeUtf8(utf8);
    std::string out;
    out.reserve(valid.size());
    for (unsigned char c : valid) {
        if (c < 0x80) out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) out += '?';  // lead byte: one character
    }
    return out;
}

std::string PerByte(std::string body) {
    for (char &c : body)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return body;
}

// UTF-16 and UTF-32 read here rather than by the system's converter, which
// skips a single byte after an invalid code unit and so loses step with the
// rest. A byte-order mark decides the order and is dropped; without one the
// order is big-endian unless the name says otherwise. Each invalid code
// unit, and a cut-off one at the end, becomes one '?'.
struct WideSet {
    int unit = 0;  // 2 or 4 bytes; 0 for any other set
    std::optional<bool> bigEndian;
};

WideSet WideSetNamed(const std::string &charset) {
    struct Known {
        const char *name;
        int unit;
        std::optional<bool> bigEndian;
    };
    static const Known known[] = {
        {"utf-16", 2, std::nullopt}, {"utf16", 2, std::nullopt}, {"ucs-2", 2, std::nullopt},
        {"utf-16be", 2, true},       {"utf16be", 2, true},       {"utf-16le", 2, false}, {"utf16le", 2, false},
        {"utf-32", 4, std::nullopt}, {"utf32", 4, std::nullopt}, {"ucs-4", 4, std::nullopt},
        {"utf-32be", 4, true},       {"utf32be", 4, true},       {"utf-32le", 4, false}, {"utf32le", 4, false},
    };
    for (const Known &k : known)
        if (charset == k.name) return {k.unit, k.bigEndian};
    return {};
}

std::string WideToAscii(const std::string &body, WideSet set) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
    const std::size_t n = body.size(), unit = static_cast<std::size_t>(set.unit);
    auto read = [&](std::size_t at, bool big) {
        uint32_t v = 0;
        for (std::size_t k = 0; k < unit; ++k) v |= uint32_t(bytes[at + k]) << (8 * (big ? unit - 1 - k : k));
        return v;
    };
    std::size_t at = 0;
    bool big = set.bigEndian.value_or(true);
    if (n >= unit) {
        // The mark is read in both orders: FE FF / 00 00 FE FF or FF FE / FF FE 00 00.
        if (read(0, true) == 0xFEFF) big = true, at = unit;
        else if (read(0, false) == 0xFEFF) big = false, at = unit;
    }
    std::string out;
    out.reserve(n / unit + 1);
    for (; at + unit <= n; at += unit) {
        uint32_t v = read(at, big);
        if (unit == 2 && v >= 0xD800 && v <= 0xDBFF && at + 4 <= n) {
            uint32_t low = read(at + 2, big);
            if (low >= 0xDC00 && low <= 0xDFFF) at += 2;  // a pair: one character
            out += '?';
            continue;
        }
        out += v < 0x80 ? static_cast<char>(v) : '?';
    }
    if (at < n) out += '?';
    return out;
}

// The body in UTF-8 through the system's converter; a byte it cannot read
// becomes U+FFFD. nullopt when the set is unknown to it.
std::optional<std::string> ToUtf8(const std::string &body, const std::string &charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char *in = const_cast<char *>(body.data());
    std::size_t inLeft = body.size();
    char buf[4096];
    for (;;) {
        char *o = buf;
        std::size_t oLeft = sizeof buf;
        std::size_t r = iconv(cd, inLeft ? &in : nullptr, &inLeft, &o, &oLeft);
        int err = errno;
        out.append(buf, o);
        if (r != static_cast<std::size_t>(-1) && inLeft == 0) break;
        if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
        out += "\xEF\xBF\xBD";  // EILSEQ, or EINVAL at a cut-off end
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.erase(0, 3);  // a byte-order mark is no character
    return out;
}

}  // namespace

std::string ReplyString(const std::string &body, const std::string &contentType) {
    std::string charset = CharsetOf(body, contentType);
    if (charset.empty()) return PerByte(body);
    if (charset == "utf-8" || charset == "utf8") return PerCharacterUtf8(body);
    if (WideSet wide = WideSetNamed(charset); wide.unit != 0) return WideToAscii(body, wide);
    std::optional<std::string> utf8 = ToUtf8(body, charset);
    return utf8 ? PerCharacterUtf8(*utf8) : PerByte(body);
}

}  // namespace platform
