#include "platform/replytext.h"

#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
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
    std::optional<std::string> utf8 = ToUtf8(body, charset);
    return utf8 ? PerCharacterUtf8(*utf8) : PerByte(body);
}

}  // namespace platform
