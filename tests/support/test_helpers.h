// Small helpers that tests of every layer share: whole-file bytes, the
// message of an expected exception, a lock held as another program would
// hold it, and the log with its clock times masked.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <cctype>
#include <functional>
#include <iterator>
#include <string>

namespace testsupport {

// The whole file's bytes ("" when it cannot be read).
inline std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with `bytes`.
inline void WriteFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The message of the `E` that `fn` throws; "no error" when it throws none.
// Another exception type goes on to the test.
template <class E = std::exception>
std::string MessageOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const E &e) {
        return e.what();
    }
    return "no error";
}

// Holds a flock on a file through its own descriptor, as another program
// reading (LOCK_SH) or writing (LOCK_EX) it would.
class HeldLock {
public:
    HeldLock(const std::string &path, int op) : fd_(::open(path.c_str(), O_RDONLY)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, op | LOCK_NB), 0) << path;
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    int fd_;
};

// The log text with the clock of every "[hh:nn:ss] " line start (two digits
// each, any one separator) written as "[t] ", so whole logs compare exactly.
inline std::string MaskLogTimes(const std::string &log) {
    const auto digits = [&](size_t at) { return std::isdigit(static_cast<unsigned char>(log[at])) &&
                                                std::isdigit(static_cast<unsigned char>(log[at + 1])); };
    std::string out;
    size_t line = 0;
    while (line < log.size()) {
        size_t end = log.find('\n', line);
        end = end == std::string::npos ? log.size() : end + 1;
        if (end - line >= 11 && log[line] == '[' && digits(line + 1) && digits(line + 4) && digits(line + 7) &&
            log[line + 3] == log[line + 6] && log[line + 9] == ']' && log[line + 10] == ' ') {
            out += "[t]";
            out.append(log, line + 10, end - line - 10);
        } else {
            out.append(log, line, end - line);
        }
        line = end;
    }
    return out;
}

}  // namespace testsupport
