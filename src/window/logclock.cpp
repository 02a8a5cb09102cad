/*
 * Finds the separator that a locale's strftime time format puts between hour, minute and second,
 * then writes the current local time with it as two-digit hour, minute and second. TimeSeparatorOf
 * first expands %T, %R and %r into their parts. It then splits the format into conversion letters
 * and literal runs and judges only the first hour conversion it meets. LogClockNow reads
 * nl_langinfo(T_FMT) on every call, so a locale change shows at the next line.
 */
#include "window/logclock.h"

#include <langinfo.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace window {

namespace {

bool IsHourConversion(char c) { return c == 'H' || c == 'I' || c == 'k' || c == 'l'; }

}  // namespace

char TimeSeparatorOf(std::string_view timeFormat) {
    // Composite conversions spelt out, so their separators can be seen.
    std::string fmt;
    for (size_t i = 0; i < timeFormat.size(); ++i) {
        if (timeFormat[i] == '%' && i + 1 < timeFormat.size()) {
            const char c = timeFormat[i + 1];
            if (c == 'T') { fmt += "%H:%M:%S"; ++i; continue; }
            if (c == 'R') { fmt += "%H:%M"; ++i; continue; }
            if (c == 'r') { fmt += "%I:%M:%S %p"; ++i; continue; }
        }
        fmt += timeFormat[i];
    }

    // Tokens: conversions (their final letter) and the literal runs between.
    struct Token {
        bool conversion;
        std::string text;
    };
    std::vector<Token> tokens;
    for (size_t i = 0; i < fmt.size();) {
        // Flags, width digits and the E/O modifiers are skipped so that only the final letter is
        // kept; "%%" goes to the literal branch instead.
        if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] != '%') {
            size_t j = i + 1;
            while (j < fmt.size() && std::string_view("-_0^#EO123456789").find(fmt[j]) != std::string_view::npos) ++j;
            // A conversion cut off at the end of the format ends the scan, and nothing of it is
            // kept.
            if (j >= fmt.size()) break;
            tokens.push_back({true, std::string(1, fmt[j])});
            i = j + 1;
            continue;
        }
        // "%%" adds a single '%' to the literal run; a lone '%' at the very end is kept as it
        // stands.
        const char c = fmt[i] == '%' ? (++i, '%') : fmt[i];
        ++i;
        if (tokens.empty() || tokens.back().conversion) tokens.push_back({false, ""});
        tokens.back().text += c;
    }

    // Example: "%H.%M" gives the tokens H, ".", M and returns '.'; "%Hh%M" has a letter as
    // separator and gives ':'.
    for (size_t k = 0; k + 2 < tokens.size(); ++k) {
        if (!tokens[k].conversion || !IsHourConversion(tokens[k].text[0])) continue;
        const Token &sep = tokens[k + 1];
        if (sep.conversion || tokens[k + 2].text != "M" || sep.text.size() != 1) return ':';
        const char c = sep.text[0];
        const bool punct = c > 32 && c < 127 && !std::isalnum(static_cast<unsigned char>(c));
        if (!punct) return ':';
        // When seconds follow, their separator must be the same one.
        if (k + 4 < tokens.size() && tokens[k + 4].conversion && tokens[k + 4].text == "S" &&
            (tokens[k + 3].conversion || tokens[k + 3].text != sep.text))
            return ':';
        return c;
    }
    return ':';
}

std::string FormatClock(const std::tm &t, char sep) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%c%02d%c%02d", t.tm_hour, sep, t.tm_min, sep, t.tm_sec);
    return buf;
}

std::string LogClockNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatClock(local, TimeSeparatorOf(nl_langinfo(T_FMT)));
}

}  // namespace window
