// The clock of the log's "[hh:nn:ss] QSO OK." lines: the time separator
// taken from the locale's time format, and the time written with it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace window {

// The time separator of a strftime time format such as nl_langinfo(T_FMT)
// gives: the one ASCII punctuation character that stands between its hour,
// minute and second; ':' when the format yields none, more than one
// character, or different ones.
char TimeSeparatorOf(std::string_view timeFormat);

// "hh:nn:ss" on the 24-hour clock with `sep` in place of ':'.
std::string FormatClock(const std::tm &t, char sep);

// The current local time, with the separator of the current locale's time
// format read now.
std::string LogClockNow();

}  // namespace window
