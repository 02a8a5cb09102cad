/*
 * Trims text, maps and compares ASCII letter case, and converts between UTF-8 and UTF-16.
 * NextCodePoint decodes one code point and AppendUtf8 encodes one. SanitizeUtf8 and Utf8ToUtf16
 * run the decoder over a string, so both treat the same sequences as malformed, each becoming one
 * U+FFFD. Utf16ToUtf8 pairs surrogates itself and encodes each result with AppendUtf8.
 */
#include "platform/text.h"

#include <cstdint>

namespace platform {

namespace {

// Counts every control byte and the space as blank. The unsigned parameter keeps bytes from 128
// up, which would be negative as char, out of this range.
bool IsBlank(unsigned char c) { return c <= 32; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at s[i] and advances i. A malformed
// sequence yields U+FFFD and consumes its maximal valid prefix (at least one
// byte), so each broken sequence becomes exactly one replacement character.
char32_t NextCodePoint(std::string_view s, size_t &i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    // lo and hi bound only the first continuation byte. E0 and F0 raise the floor to reject
    // overlong forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to stay at or
    // below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        // A sequence cut off at the end of input yields one replacement for the bytes read so far.
        if (i >= s.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(s[i]);
        // The offending byte is not consumed, so it starts the next code point. For E2 82 41, E2
        // 82 becomes U+FFFD and 41 then decodes as 'A'.
        if (b < lo || b > hi) return kReplacement;
        // Every continuation byte after the first takes the full range 80 to BF.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

void AppendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && IsBlank(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string UpperCaseAscii(std::string_view s) {
    std::string r(s);
    for (char &c : r) c = UpperAscii(c);
    return r;
}

std::string LowerCaseAscii(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string TrimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

std::string SanitizeUtf8(std::string_view bytes) {
    std::string out;
    // This is only a guess at the size, since one bad byte grows to the three bytes of EF BF BD.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t start = i;
        const char32_t cp = NextCodePoint(bytes, i);
        // A genuine EF BF BD decodes to the same value as a malformed sequence. Its length and
        // bytes tell the two apart, so a valid one is copied rather than re-encoded.
        if (cp == kReplacement && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
            AppendUtf8(out, kReplacement);
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = NextCodePoint(s, i);
        // Code points above the BMP split into a surrogate pair. For U+1F600, v is 0xF600, giving
        // D83D and then DE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // A pair needs a high surrogate directly followed by a low one. Otherwise a lone half,
        // including a high one at the end, becomes U+FFFD, and the next unit is handled on its
        // own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace platform
