// Small helpers for the file-layer tests: a scratch folder, file modes,
// and running code in a child process (to hold a file-size limit,
// or to be a second copy of the program).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include "support/test_helpers.h"

namespace filetest {

class ScratchDir {
public:
    explicit ScratchDir(const char *base = nullptr) {
        std::string tmpl = std::string(base ? base : std::filesystem::temp_directory_path().c_str()) + "/vestrune-h1-XXXXXX";
        if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Entry names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline unsigned Mode(const std::string &path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

// Runs `fn` in a forked child and returns what it returned, or
// "exception: <what>" for an exception it threw. `fileSizeLimit` > 0 caps the
// size of files the child may write; with `ignoreSizeSignal` a write past the
// cap is cut short instead of killing the child. A child killed by a signal
// returns "signal <n>".
inline std::string InChild(const std::function<std::string()> &fn, long fileSizeLimit = 0,
                           bool ignoreSizeSignal = true) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        if (fileSizeLimit > 0) {
            if (ignoreSizeSignal) std::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        std::string r;
        try {
            r = fn();
        } catch (const std::exception &e) {
            r = std::string("exception: ") + e.what();
        }
        if (::write(p[1], r.data(), r.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return out;
}

// The UTF-16 bytes of a UTF-8 text in the given byte order (ASCII and
// two-byte sequences are enough for the tests).
inline std::string U16(const std::string &utf8, bool bigEndian) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0xC0 && i + 1 < utf8.size()) c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// The unprivileged user and group that permission cases run as: tests run
// as root, for whom permissions stop nothing.
inline constexpr uid_t kNobody = 65534;

// Runs `fn` as InChild does, as the user and group kNobody with no other
// groups.
inline std::string AsNobody(const std::function<std::string()> &fn) {
    return InChild([&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            return std::string("could not become nobody");
        return fn();
    });
}

}  // namespace filetest
