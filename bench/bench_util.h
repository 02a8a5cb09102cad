// What the benchmarks share: the record they send or keep, and times in
// milliseconds with their median.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A record as a logging program sends it.
inline const std::string kRecord =
    "<CALL:5>EA4XY <QSO_DATE:8>20261212 <TIME_ON:6>101500 <BAND:3>20m <MODE:3>FT8 "
    "<RST_SENT:3>-10 <RST_RCVD:3>-12 <GRIDSQUARE:4>IN80 <NAME:4>Jose <COMMENT:10>bench test <EOR>";

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
