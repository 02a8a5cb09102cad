// The log's clock: the time separator read from a locale's time format, and
// the time written with it.
#include <gtest/gtest.h>

#include "window/logclock.h"

TEST(LogClock, SeparatorComesFromTheTimeFormat) {
    const std::pair<const char *, char> formats[] = {
        {"%H:%M:%S", ':'}, {"%H.%M.%S", '.'}, {"%T", ':'},      {"%r", ':'},      {"%I:%M:%S %p", ':'},
        {"%H時%M分%S秒", ':'}, {"%H h %M", ':'}, {"%Hh%M", ':'}, {"%H.%M:%S", ':'}, {"", ':'},
        {"%k-%M-%S", '-'}, {"%-H.%M", '.'}, {"%p %I时%M", ':'},
    };
    for (const auto &[fmt, sep] : formats) EXPECT_EQ(window::TimeSeparatorOf(fmt), sep) << fmt;
}

TEST(LogClock, TimeIsTwoDigitsEachOnThe24HourClock) {
    std::tm t{};
    t.tm_hour = 13;
    t.tm_min = 7;
    t.tm_sec = 5;
    EXPECT_EQ(window::FormatClock(t, ':'), "13:07:05");
    EXPECT_EQ(window::FormatClock(t, '.'), "13.07.05");
    t = std::tm{};
    EXPECT_EQ(window::FormatClock(t, ':'), "00:00:00");

    const std::string now = window::LogClockNow();
    ASSERT_EQ(now.size(), 8u) << now;
    EXPECT_EQ(now[2], now[5]) << now;
}
