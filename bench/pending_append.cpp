// What one record kept in the pending file costs, through the program's own
// append, into files of 1, 10,000 and 50,000 records, beside the floor: a
// plain O_APPEND write with fsync under the same lock. The two alternate in
// one run, so a busy machine slows both alike; compare the ratios.
//
//     bench_pending_append [folder] [rounds]
//
// The folder (default: the current one) should be on the disk the program
// runs from, since fsync is most of the cost.
#include "bench_util.h"
#include "platform/textfile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::kRecord;
using bench::Median;
using bench::Ms;

// The floor: what any program that keeps the record durably must do.
void PlainAppend(const std::string &path, const std::string &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

struct Size {
    int records;
    std::string program, plain;
    double first = 0;
    std::vector<double> programMs, plainMs;
};

}  // namespace

int main(int argc, char **argv) {
    const std::filesystem::path base =
        std::filesystem::path(argc > 1 ? argv[1] : ".") / ("vestrune-bench-append-" + std::to_string(::getpid()));
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::filesystem::create_directories(base);

    std::vector<Size> sizes;
    for (const int n : {1, 10000, 50000}) {
        Size s;
        s.records = n;
        s.program = base / ("program-" + std::to_string(n) + ".adi");
        s.plain = base / ("plain-" + std::to_string(n) + ".adi");
        std::string content;
        for (int i = 0; i < n; ++i) content += kRecord + "\r\n";
        std::ofstream(s.program, std::ios::binary) << content;
        std::ofstream(s.plain, std::ios::binary) << content;
        ::sync();  // the first fsync below should not pay for these
        // The first append reads the file, which another program wrote.
        const auto t0 = Clock::now();
        platform::AppendLineLocked(s.program, kRecord);
        s.first = Ms(Clock::now() - t0);
        PlainAppend(s.plain, kRecord + "\r\n");
        sizes.push_back(std::move(s));
    }

    for (int r = 0; r < rounds; ++r) {
        for (auto &s : sizes) {
            auto t0 = Clock::now();
            platform::AppendLineLocked(s.program, kRecord);
            s.programMs.push_back(Ms(Clock::now() - t0));
            t0 = Clock::now();
            PlainAppend(s.plain, kRecord + "\r\n");
            s.plainMs.push_back(Ms(Clock::now() - t0));
        }
    }

    for (const auto &s : sizes) {
        if (std::filesystem::file_size(s.program) != std::filesystem::file_size(s.plain)) {
            std::fprintf(stderr, "the two files of %d records differ in size\n", s.records);
            return 1;
        }
    }

    std::printf("one pending-file append, median of %d, in ms (%s)\n", rounds, base.c_str());
    std::printf("%10s %12s %12s %14s %18s\n", "records", "program", "plain+fsync", "program/plain", "first (reads file)");
    const double program1 = Median(sizes.front().programMs);
    for (const auto &s : sizes) {
        const double p = Median(s.programMs), f = Median(s.plainMs);
        std::printf("%10d %12.3f %12.3f %14.2f %18.3f\n", s.records, p, f, p / f, s.first);
    }
    for (size_t i = 1; i < sizes.size(); ++i)
        std::printf("program at %d records / program at 1 record: %.2f\n", sizes[i].records,
                    Median(sizes[i].programMs) / program1);
    std::filesystem::remove_all(base);
    return 0;
}
