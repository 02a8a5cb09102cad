// The file writes where the system refuses or fails a call: each call the
// writes use fails once, at every point in turn, and the file must then be
// exactly the old one or exactly the new one, with the operator's text; file
// systems without unnamed temporary files, no-replace renames or hard links;
// a file mounted on its own; extended attributes; a file that another
// program changes during a flush; a lock holder that never lets go for long.
#include "platform/exceptions.h"
#include "platform/fileio.h"
#include "platform/inifile.h"
#include "platform/textfile.h"
#include "platform/wholefile.h"

#include "support/files_fixture.h"
#include "support/syscall_faults.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

using namespace platform;
using filetest::FdPath;
using filetest::InChildWithSyscalls;
using filetest::kFileWriteCalls;
using filetest::kNoSyscallFilter;
using filetest::ScratchDir;
using filetest::WithoutTempFilesOrLinks;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

// A kind of call that fails once: which calls count, and the error.
struct CallKind {
    const char *name;
    int err;
    // Whether a failure of this kind must reach the caller at least once
    // (a flush or a write that nobody checks would lose data unseen).
    bool mustReport;
    std::function<bool(const seccomp_data &, const std::string &dir, const std::string &file)> counts;
};

bool InDir(const std::string &path, const std::string &dir) { return path.starts_with(dir + "/"); }

const CallKind kKinds[] = {
    {"open O_TMPFILE", EIO, false,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         return d.nr == SYS_openat && (d.args[2] & O_TMPFILE) == O_TMPFILE &&
                std::string(reinterpret_cast<const char *>(d.args[1])).starts_with(dir);
     }},
    {"open O_CREAT", EIO, false,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         return d.nr == SYS_openat && (d.args[2] & O_TMPFILE) != O_TMPFILE && (d.args[2] & O_CREAT) != 0 &&
                InDir(reinterpret_cast<const char *>(d.args[1]), dir);
     }},
    {"write", ENOSPC, true,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         return (d.nr == SYS_write || d.nr == SYS_pwrite64 || d.nr == SYS_writev || d.nr == SYS_pwritev ||
                 d.nr == SYS_pwritev2) &&
                InDir(FdPath(static_cast<long>(d.args[0])), dir);
     }},
    {"fsync", EIO, true,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         const std::string p = FdPath(static_cast<long>(d.args[0]));
         return (d.nr == SYS_fsync || d.nr == SYS_fdatasync) && (p == dir || InDir(p, dir));
     }},
    {"fsync of the file itself", EIO, true,
     [](const seccomp_data &d, const std::string &, const std::string &file) {
         return (d.nr == SYS_fsync || d.nr == SYS_fdatasync) && FdPath(static_cast<long>(d.args[0])) == file;
     }},
    {"ftruncate", EIO, false,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         return d.nr == SYS_ftruncate && InDir(FdPath(static_cast<long>(d.args[0])), dir);
     }},
    {"fallocate", ENOSPC, false,
     [](const seccomp_data &d, const std::string &dir, const std::string &) {
         return d.nr == SYS_fallocate && InDir(FdPath(static_cast<long>(d.args[0])), dir);
     }},
    {"rename", EIO, false,
     [](const seccomp_data &d, const std::string &, const std::string &) {
         return d.nr == SYS_rename || d.nr == SYS_renameat || d.nr == SYS_renameat2;
     }},
    {"link", EIO, false,
     [](const seccomp_data &d, const std::string &, const std::string &) {
         return d.nr == SYS_link || d.nr == SYS_linkat;
     }},
};

// One write: the folder before it (the file's old bytes, or none), other
// names of the file, the write, and the file's bytes after it.
struct Scenario {
    const char *name;
    std::optional<std::string> before;
    bool hardLink;   // a second name, so that the file is written over in place
    bool fuseLike;   // no unnamed temporary files, no no-replace rename, no links
    std::function<void(const std::string &)> write;
    std::string after;
};

void Append(const std::string &path) { AppendLineLocked(path, "NEW"); }
void Replace(const std::string &path) { WriteWholeFile(path, "new content, longer than the old\r\n"); }
void SaveSetting(const std::string &path) { TIniFile(path).WriteString("Sesion", "Password", "n3w"); }

const Scenario kScenarios[] = {
    {"new file", std::nullopt, false, false, Replace, "new content, longer than the old\r\n"},
    {"new file, no temporary files", std::nullopt, false, true, Replace, "new content, longer than the old\r\n"},
    {"replaced", "old\r\n", false, false, Replace, "new content, longer than the old\r\n"},
    {"replaced, no temporary files", "old\r\n", false, true, Replace, "new content, longer than the old\r\n"},
    {"in place", "old\r\n", true, false, Replace, "new content, longer than the old\r\n"},
    {"record added at the end", "A\r\n", false, false, Append, "A\r\nNEW\r\n"},
    {"record added at the end of a linked file", "A\r\n", true, false, Append, "A\r\nNEW\r\n"},
    {"pending file rewritten", "A\n", false, false, Append, "A\r\nNEW\r\n"},
    {"pending file rewritten in place", "A\n", true, false, Append, "A\r\nNEW\r\n"},
    {"first record, no temporary files", std::nullopt, false, true, Append, "NEW\r\n"},
    {"settings saved", "[Sesion]\r\nPassword=old\r\n", false, false, SaveSetting, "[Sesion]\r\nPassword=n3w\r\n"},
    {"settings saved in place", "[Sesion]\r\nPassword=old\r\n", true, false, SaveSetting,
     "[Sesion]\r\nPassword=n3w\r\n"},
};

void SetUpScenario(const ScratchDir &dir, const Scenario &s) {
    for (const auto &name : dir.Names()) std::filesystem::remove_all(dir / name);
    if (s.before) WriteFileBytes(dir / "f", *s.before);
    if (s.hardLink) std::filesystem::create_hard_link(dir / "f", dir / "other");
}

}  // namespace

// Every call that the writes make fails once, the first, the second, and so
// on until the write gets through untouched.
TEST(FileFaults, EachFailingCallLeavesTheOldOrTheNewFile) {
    ScratchDir dir;
    const std::string path = dir / "f";
    for (const Scenario &s : kScenarios) {
        for (const CallKind &kind : kKinds) {
            SCOPED_TRACE(std::string(s.name) + ", failing " + kind.name);
            bool reported = false;
            int calls = 0;
            for (int n = 0; n < 64; ++n) {
                SetUpScenario(dir, s);
                int seen = 0;
                const std::string got = InChildWithSyscalls(
                    kFileWriteCalls,
                    [&](const seccomp_data &d) {
                        if (const int refused = s.fuseLike ? WithoutTempFilesOrLinks(d) : 0) return refused;
                        if (!kind.counts(d, dir.Path(), path)) return 0;
                        return seen++ == n ? kind.err : 0;
                    },
                    [&] {
                        std::string result = "written";
                        try {
                            s.write(path);
                        } catch (const Exception &e) {
                            result = e.Message();
                        }
                        return result + "\n" + std::to_string(seen);
                    });
                if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
                const size_t cut = got.rfind('\n');
                ASSERT_NE(cut, std::string::npos) << got;
                const std::string result = got.substr(0, cut);
                calls = std::stoi(got.substr(cut + 1));
                SCOPED_TRACE("call " + std::to_string(n) + ": " + result);
                if (result == "written") {
                    EXPECT_EQ(ReadFileBytes(path), s.after);
                } else {
                    reported = true;
                    EXPECT_TRUE(result == "Stream write error" ||
                                result == "Unable to create file \"" + path + "\": " + std::strerror(kind.err))
                        << result;
                    if (s.before) {
                        EXPECT_EQ(ReadFileBytes(path), *s.before);
                    } else {
                        EXPECT_FALSE(FileExists(path));
                    }
                }
                if (s.hardLink) {
                    EXPECT_EQ(ReadFileBytes(dir / "other"), ReadFileBytes(path));
                }
                // Nothing stays beside the file: no temporary file, no journal.
                std::vector<std::string> names;
                if (FileExists(path)) names.push_back("f");
                if (s.hardLink) names.push_back("other");
                EXPECT_EQ(dir.Names(), names);
                if (calls <= n) break;
            }
            if (kind.mustReport && calls > 0) {
                EXPECT_TRUE(reported) << "a failure that nobody reports";
            }
        }
    }
}

// On a file system without unnamed temporary files, no-replace renames or
// hard links (exFAT or FAT through FUSE), files are created, appended to,
// replaced, saved and moved as a plain writer would, never over another.
TEST(FileFaults, WritesWhereTheFileSystemLacksTemporaryFilesAndLinks) {
    ScratchDir dir;
    const std::string got = InChildWithSyscalls(kFileWriteCalls, WithoutTempFilesOrLinks, [&] {
        AppendLineLocked(dir / "pendientes.adi", "A");
        AppendLineLocked(dir / "pendientes.adi", "B");
        WriteFileBytes(dir / "lf.adi", "X\n");
        AppendLineLocked(dir / "lf.adi", "Y");
        TIniFile ini(dir / "vestrune.ini");
        ini.WriteString("Sesion", "Indicativo", "EA1ABC");
        ini.WriteString("Sesion", "Password", "secreto");
        WriteFileBytes(dir / "zuvel.ini", "legacy");
        if (!MoveFileNoReplace(dir / "zuvel.ini", dir / "moved.ini", 0600)) return std::string("not moved");
        WriteFileBytes(dir / "zuvel.ini", "legacy");
        if (MoveFileNoReplace(dir / "zuvel.ini", dir / "moved.ini", 0600)) return std::string("replaced");
        return std::string("written");
    });
    if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
    ASSERT_EQ(got, "written");
    EXPECT_EQ(ReadFileBytes(dir / "pendientes.adi"), "A\r\nB\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "lf.adi"), "X\r\nY\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "vestrune.ini"), "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=secreto\r\n");
    EXPECT_EQ(filetest::Mode(dir / "vestrune.ini"), 0600u);
    EXPECT_EQ(ReadFileBytes(dir / "moved.ini"), "legacy");
    EXPECT_EQ(filetest::Mode(dir / "moved.ini"), 0600u);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"lf.adi", "moved.ini", "pendientes.adi", "vestrune.ini", "zuvel.ini"}));
}

// A file mounted on its own over its name (a container's file volume) cannot
// be renamed over: it is written in place.
TEST(FileFaults, WritesAFileMountedOnItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "app");
    std::filesystem::create_directory(dir / "volume");
    for (const char *name : {"pendientes.adi", "vestrune.ini"}) {
        WriteFileBytes(dir / ("volume/" + std::string(name)), "");
        WriteFileBytes(dir / ("app/" + std::string(name)), "");
    }
    WriteFileBytes(dir / "volume/pendientes.adi", "A\n");
    const std::string got = filetest::InChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace");
        for (const char *name : {"pendientes.adi", "vestrune.ini"})
            if (::mount((dir / ("volume/" + std::string(name))).c_str(), (dir / ("app/" + std::string(name))).c_str(),
                        nullptr, MS_BIND, nullptr) != 0)
                return std::string("no bind mount");
        AppendLineLocked(dir / "app/pendientes.adi", "B");  // rewritten whole: not in save form
        TIniFile(dir / "app/vestrune.ini").WriteString("Sesion", "Modo", "FT8");
        WriteWholeFile(dir / "app/vestrune.ini", "[Sesion]\r\nModo=FT4\r\n");
        return std::string("written");
    });
    if (got == "no mount namespace") GTEST_SKIP() << got;
    ASSERT_EQ(got, "written");
    EXPECT_EQ(ReadFileBytes(dir / "volume/pendientes.adi"), "A\r\nB\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "volume/vestrune.ini"), "[Sesion]\r\nModo=FT4\r\n");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"app", "volume"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app"), {}), 2);
}

namespace {

// A POSIX access list in its extended-attribute form: the owner, one named
// user and the group with read and write, the rest read only.
std::string AccessList(uid_t user) {
    std::string acl;
    auto put16 = [&](unsigned v) { acl += static_cast<char>(v & 0xFF), acl += static_cast<char>(v >> 8); };
    auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
    put32(2);  // version
    const struct { unsigned tag, perm, id; } entries[] = {
        {0x01, 6, ~0u}, {0x02, 6, user}, {0x04, 6, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u},
    };
    for (const auto &e : entries) put16(e.tag), put16(e.perm), put32(e.id);
    return acl;
}

std::string Xattr(const std::string &path, const char *name) {
    char buf[256];
    const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("none") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// A whole rewrite keeps the file's extended attributes, its access list
// included, so that a user granted access keeps it; where one cannot be
// carried to a new copy, the file is written in place.
TEST(FileFaults, RewritesCarryExtendedAttributes) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    const std::string acl = AccessList(filetest::kNobody);
    auto setUp = [&] {
        WriteFileBytes(path, "A\n");
        ::chmod(path.c_str(), 0664);
        return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0 &&
               ::setxattr(path.c_str(), "user.origin", "logger", 6, 0) == 0;
    };
    if (!setUp()) GTEST_SKIP() << "no access lists or user attributes on " << dir.Path();
    AppendLineLocked(path, "B");  // not in save form: rewritten whole
    EXPECT_EQ(ReadFileBytes(path), "A\r\nB\r\n");
    EXPECT_EQ(Xattr(path, "system.posix_acl_access"), acl);
    EXPECT_EQ(Xattr(path, "user.origin"), "logger");
    EXPECT_EQ(filetest::Mode(path), 0664u);
    if (::geteuid() == 0) {
        ::chmod(dir.Path().c_str(), 0755);
        EXPECT_EQ(filetest::AsNobody([&] {
                      AppendLineLocked(path, "C");
                      return std::string("stored");
                  }),
                  "stored");
        EXPECT_EQ(ReadFileBytes(path), "A\r\nB\r\nC\r\n");
    }

    // An attribute that may not be set on a new file (a security label, say).
    ASSERT_TRUE(setUp());
    struct stat before {}, after {};
    ::stat(path.c_str(), &before);
    const std::string got = InChildWithSyscalls(
        kFileWriteCalls, [](const seccomp_data &d) { return d.nr == SYS_fsetxattr ? EPERM : 0; },
        [&] {
            AppendLineLocked(path, "B");
            return std::string("stored");
        });
    if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
    EXPECT_EQ(got, "stored");
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFileBytes(path), "A\r\nB\r\n");
    EXPECT_EQ(Xattr(path, "system.posix_acl_access"), acl);
    EXPECT_EQ(Xattr(path, "user.origin"), "logger");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pendientes.adi"});
}

// Another program that ignores the lock writes a lone LF while this one
// flushes its record: the next append must not take the file for one in
// save form.
TEST(FileFaults, AByteWrittenByAnotherProgramDuringTheFlushIsSeen) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    bool done = false;
    const std::string got = InChildWithSyscalls(
        kFileWriteCalls,
        [&](const seccomp_data &d) {
            if (d.nr == SYS_fsync && !done && FdPath(static_cast<long>(d.args[0])) == path && FileExists(path)) {
                done = true;
                std::ofstream(path, std::ios::binary | std::ios::app) << "\n";
            }
            return 0;
        },
        [&] {
            AppendLineLocked(path, "A");  // created: no flush of the file itself
            AppendLineLocked(path, "B");  // the LF arrives during this flush
            AppendLineLocked(path, "C");
            return std::string(done ? "written" : "no flush seen");
        });
    if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
    ASSERT_EQ(got, "written");
    EXPECT_EQ(ReadFileBytes(path), "A\r\nB\r\n\r\nC\r\n");
}

// A holder that keeps putting a new locked file in the path's place makes
// the waiting side start over again and again; it still waits its whole
// bound, not a number of rounds.
TEST(FileFaults, LockWaitKeepsItsBoundWhateverTheHolderDoes) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    WriteFileBytes(path, "X\r\n");
    std::atomic<bool> holding{true};
    std::atomic<int> swaps{0};
    std::thread holder([&] {
        int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(held, LOCK_EX);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < until) {
            const std::string next = dir / "next";
            WriteFileBytes(next, "X\r\n");
            const int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
            ::flock(fd, LOCK_EX);
            std::filesystem::rename(next, path);
            ::close(held);
            held = fd;
            ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        holding = false;
        ::close(held);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string result = testsupport::MessageOf<Exception>(
        [&] { AppendLineLocked(path, "R", std::chrono::milliseconds(20000)); });
    holder.join();
    EXPECT_EQ(result, "no error");
    EXPECT_FALSE(holding);
    EXPECT_GT(swaps.load(), 1000);
    EXPECT_EQ(ReadFileBytes(path), "X\r\nR\r\n");
}

// The legacy settings file holds the password: it has its private mode at
// the moment it takes its new name, not after.
TEST(FileFaults, MovedSettingsArePrivateFromTheFirstMoment) {
    ScratchDir dir;
    WriteFileBytes(dir / "zuvel.ini", "[Sesion]\r\nPassword=secreto\r\n");
    ::chmod((dir / "zuvel.ini").c_str(), 0644);
    unsigned modeAtRename = 0;
    const std::string got = InChildWithSyscalls(
        kFileWriteCalls,
        [&](const seccomp_data &d) {
            struct stat st {};
            if ((d.nr == SYS_renameat2 || d.nr == SYS_rename || d.nr == SYS_renameat) &&
                ::stat((dir / "zuvel.ini").c_str(), &st) == 0)
                modeAtRename = st.st_mode & 07777;
            return 0;
        },
        [&] {
            const bool moved = MoveFileNoReplace(dir / "zuvel.ini", dir / "vestrune.ini", 0600);
            return std::string(moved ? "moved " : "not moved ") + std::to_string(modeAtRename);
        });
    if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
    EXPECT_EQ(got, "moved " + std::to_string(0600));
    EXPECT_EQ(filetest::Mode(dir / "vestrune.ini"), 0600u);

    // A move that fails leaves the file as it was, mode included.
    WriteFileBytes(dir / "zuvel.ini", "legacy");
    ::chmod((dir / "zuvel.ini").c_str(), 0644);
    EXPECT_FALSE(MoveFileNoReplace(dir / "zuvel.ini", dir / "vestrune.ini", 0600));
    EXPECT_EQ(filetest::Mode(dir / "zuvel.ini"), 0644u);
}

// A writer killed in the middle of an in-place rewrite leaves its journal;
// the next one to open or read the file completes the rewrite first.
TEST(FileFaults, AnInterruptedInPlaceRewriteIsCompletedByTheNextWriter) {
    ScratchDir dir;
    const std::string path = dir / "vestrune.ini";
    const std::string old = "[Sesion]\r\nPassword=password123\r\n", fresh = "[Sesion]\r\nPassword=n3w\r\n";
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read first" : "written first");
        for (const auto &name : dir.Names()) std::filesystem::remove_all(dir / name);
        WriteFileBytes(path, old);
        std::filesystem::create_hard_link(path, dir / "other");
        // Killed after the new content's first bytes went over the old ones.
        const std::string got = InChildWithSyscalls(
            kFileWriteCalls,
            [&](const seccomp_data &d) {
                if (d.nr == SYS_pwrite64 && FdPath(static_cast<long>(d.args[0])) == path) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                    if (::pwrite(fd, fresh.data(), 12, 0) != 12) return EIO;
                    ::kill(::getpid(), SIGKILL);
                }
                return 0;
            },
            [&] {
                WriteWholeFile(path, fresh);
                return std::string("written");
            });
        if (got == kNoSyscallFilter) GTEST_SKIP() << "no seccomp user notification here";
        ASSERT_EQ(got, "signal " + std::to_string(SIGKILL));
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{".vestrune.ini.journal", "other", "vestrune.ini"}));
        if (readFirst) {
            EXPECT_EQ(TIniFile(path).ReadString("Sesion", "Password", ""), "n3w");
        } else {
            AppendLineLocked(path, "; note");
            EXPECT_EQ(ReadFileBytes(path), fresh + "; note\r\n");
        }
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"other", "vestrune.ini"}));
    }
}
