// The log's clock: the time separator read from a locale's time format, and
// the time written with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "window/logclock.h"

namespace {

// A locale whose time format writes "13.07.05", built with localedef into a
// folder of its own that LOCPATH names, as a user of such a locale has it.
// Only its LC_TIME is defined (localedef warns about the rest).
class DottedTimeLocale {
public:
    // setlocale is given this name; localedef writes the compiled locale into a subfolder of that
    // name under folder_, and LOCPATH makes the C library look there.
    static constexpr const char *kName = "xx_DOTTED.UTF-8";

    DottedTimeLocale() {
        folder_ = std::filesystem::temp_directory_path().string() + "/vestrune-locale-XXXXXX";
        // mkdtemp replaces the trailing six X's in place, so folder_ must end with them and is
        // written through data().
        if (!::mkdtemp(folder_.data())) throw std::runtime_error("cannot make " + folder_);
        std::ofstream(folder_ + "/source") << R"(LC_TIME
abday "Sun";"Mon";"Tue";"Wed";"Thu";"Fri";"Sat"
day "Sunday";"Monday";"Tuesday";"Wednesday";"Thursday";"Friday";"Saturday"
abmon "Jan";"Feb";"Mar";"Apr";"May";"Jun";"Jul";"Aug";"Sep";"Oct";"Nov";"Dec"
mon "January";"February";"March";"April";"May";"June";"July";"August";"September";"October";"November";"December"
d_t_fmt "%a %d %b %Y %H.%M.%S"
d_fmt "%d.%m.%Y"
t_fmt "%H.%M.%S"
am_pm "";""
t_fmt_ampm ""
END LC_TIME
)";
        // The -c option makes localedef write the locale despite warnings about undefined
        // categories, and RunCommand is given a 60-second limit.
        testsupport::RunCommand({"localedef", "--quiet", "-c", "-i", folder_ + "/source", "-f", "UTF-8",
                                 folder_ + "/" + kName},
                                {}, std::chrono::seconds(60));
        ::setenv("LOCPATH", folder_.c_str(), 1);
    }
    // LOCPATH is removed, not restored to any earlier value.
    ~DottedTimeLocale() {
        ::unsetenv("LOCPATH");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::string folder_;
};

}  // namespace

TEST(LogClock, SeparatorComesFromTheTimeFormat) {
    // By these rows, a separator other than ':' is expected only when one character sits between
    // hour and minute and, if seconds follow, the same one between minute and second. Mixed,
    // spaced, letter or non-ASCII separators and the empty format expect ':'.
    const std::pair<const char *, char> formats[] = {
        {"%H:%M:%S", ':'}, {"%H.%M.%S", '.'}, {"%T", ':'},      {"%r", ':'},      {"%I:%M:%S %p", ':'},
        {"%H時%M分%S秒", ':'}, {"%H h %M", ':'}, {"%Hh%M", ':'}, {"%H.%M:%S", ':'}, {"", ':'},
        {"%k-%M-%S", '-'}, {"%-H.%M", '.'}, {"%p %I时%M", ':'},
    };
    for (const auto &[fmt, sep] : formats) EXPECT_EQ(window::TimeSeparatorOf(fmt), sep) << fmt;
}

TEST(LogClock, TimeIsTwoDigitsEachOnThe24HourClock) {
    // Only hour, minute and second are set, and the zeroed value must give "00:00:00".
    std::tm t{};
    t.tm_hour = 13;
    t.tm_min = 7;
    t.tm_sec = 5;
    EXPECT_EQ(window::FormatClock(t, ':'), "13:07:05");
    EXPECT_EQ(window::FormatClock(t, '.'), "13.07.05");
    t = std::tm{};
    EXPECT_EQ(window::FormatClock(t, ':'), "00:00:00");

    // The live clock's separator depends on the locale, so only its shape is checked.
    const std::string now = window::LogClockNow();
    ASSERT_EQ(now.size(), 8u) << now;
    EXPECT_EQ(now[2], now[5]) << now;
}

TEST(LogClock, SeparatorIsTheCurrentLocalesAtEachCall) {
    const DottedTimeLocale dotted;
    // The name is copied because the pointer setlocale returns may be overwritten by the next
    // call.
    const std::string before = std::setlocale(LC_TIME, nullptr);
    ASSERT_NE(std::setlocale(LC_TIME, DottedTimeLocale::kName), nullptr) << "localedef did not build the locale";
    const std::string inDotted = window::LogClockNow();
    // The "C" locale's time format uses ':', so a changed result within one process shows the
    // separator is read at each call.
    std::setlocale(LC_TIME, "C");
    const std::string inC = window::LogClockNow();
    std::setlocale(LC_TIME, before.c_str());

    ASSERT_EQ(inDotted.size(), 8u) << inDotted;
    EXPECT_EQ(inDotted[2], '.') << inDotted;
    EXPECT_EQ(inDotted[5], '.') << inDotted;
    EXPECT_EQ(inC.substr(2, 1) + inC.substr(5, 1), "::") << inC;
}
