// Runs code in a child process whose chosen system calls are each
// put first to a decision made in the test: let the call run, or fail it with
// an error number, as a file system without some feature or a disk that
// fails at the worst moment would. The decision runs on a thread of the child
// that the filter does not watch, so it may look at the call's arguments and
// the child's descriptors, and even touch the files itself.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files_fixture.h"

namespace filetest {

// What the child's result is when the system offers no such filter.
inline constexpr const char *kNoSyscallFilter = "no seccomp user notification";

// The file that a descriptor of this process names ("" when none).
inline std::string FdPath(long fd) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// 0 lets the call run; an error number fails it with that error.
using SyscallDecision = std::function<int(const seccomp_data &)>;

// Runs `fn` as InChild does, with every call of the system calls `watched`
// put to `decide` first.
inline std::string InChildWithSyscalls(const std::vector<int> &watched, const SyscallDecision &decide,
                                       const std::function<std::string()> &fn) {
    return InChild([&]() -> std::string {
        // Outlives this function: the child's last write (its result) is
        // watched too.
        auto listener = std::make_shared<std::atomic<int>>(-1);
        // Started before the filter, so its own calls are not watched.
        std::thread([listener, decide] {
            while (listener->load() < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (;;) {
                seccomp_notif req{};
                if (::ioctl(listener->load(), SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                    if (errno == EINTR || errno == ENOENT) continue;
                    return;
                }
                seccomp_notif_resp resp{};
                resp.id = req.id;
                if (const int err = decide(req.data)) resp.error = -err;
                else resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                ::ioctl(listener->load(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
            }
        }).detach();
        std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (const int nr : watched) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoSyscallFilter;
        const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
        if (fd < 0) return kNoSyscallFilter;
        *listener = static_cast<int>(fd);
        return fn();
    });
}

// The calls by which the file layer creates, writes, flushes, names and
// marks files.
inline const std::vector<int> kFileWriteCalls = {
    SYS_open,      SYS_openat,    SYS_write,      SYS_pwrite64, SYS_writev,    SYS_pwritev, SYS_pwritev2,
    SYS_fsync,     SYS_fdatasync, SYS_ftruncate,  SYS_fallocate, SYS_rename,   SYS_renameat, SYS_renameat2,
    SYS_link,      SYS_linkat,    SYS_fsetxattr,
};

// A file system mounted through FUSE as many USB sticks are: no unnamed
// temporary files, no no-replace rename, no hard links. 0 for other calls.
inline int WithoutTempFilesOrLinks(const seccomp_data &d) {
    if (d.nr == SYS_openat && (d.args[2] & O_TMPFILE) == O_TMPFILE) return EOPNOTSUPP;
    if (d.nr == SYS_renameat2 && (d.args[4] & RENAME_NOREPLACE) != 0) return EINVAL;
    if (d.nr == SYS_link || d.nr == SYS_linkat) return EPERM;
    return 0;
}

}  // namespace filetest
