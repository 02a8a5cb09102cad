#include "platform/fileio.h"

#include "platform/exceptions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

bool IsDelimiter(char c) { return c == '/' || c == '\\' || c == ':'; }

// Closes a descriptor on every way out of a scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int OpenRetry(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FlockRetry(int fd, int op) {
    int r;
    do r = ::flock(fd, op);
    while (r < 0 && errno == EINTR);
    return r;
}

// Writes everything; false on a short write or an error.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The folder part of an operating-system path: up to and including the last
// '/'; empty for a bare name (the current folder).
std::string OsFolder(const std::string &path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string OsName(const std::string &path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Creates a new file beside `target` under a name no one else uses.
// Returns the descriptor and fills `tempPath`, or -1 with errno set.
int CreateTempBeside(const std::string &target, mode_t mode, std::string &tempPath) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string base = OsFolder(target) + "." + OsName(target) + ".tmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        tempPath = base + suffix;
        const int fd = OpenRetry(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Flushes a folder's entries to the disk; best effort.
void SyncFolder(const std::string &folder) {
    const int fd = OpenRetry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Puts `from` in place at `to` only while `to` is free. Both lie on the same
// file system. Returns 0 or an errno value.
int RenameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system has no no-replace rename: a hard link fails when the
    // name is taken, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Copies a regular file into the folder of `to` under a temporary name, then
// puts it in place while the name is free, then removes the source.
bool MoveByCopy(const std::string &from, const std::string &to) {
    Fd src(OpenRetry(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (src.Get() < 0) return false;
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    std::string temp;
    Fd dst(CreateTempBeside(to, 0600, temp));
    if (dst.Get() < 0) return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(src.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(dst.Get(), std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    if (ok) {
        if (::fchown(dst.Get(), st.st_uid, st.st_gid) != 0) {
            // Only a privileged process may give a file away; the copy then
            // belongs to the one moving it, as a fresh file would.
        }
        ::fchmod(dst.Get(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst.Get(), times);
        ok = ::fsync(dst.Get()) == 0;
    }
    const int closed = ::close(dst.Release());
    if (!ok || closed != 0 || RenameNoReplace(temp, to) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(OsFolder(to));
    if (::unlink(from.c_str()) != 0) {
        // The source stays; take the copy back so that both names are as
        // they were.
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// The running program file's full path, whatever its characters and length.
std::string ExecutablePath() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A program file replaced while it runs (an update) is reported with this
    // suffix; the folder and the name are still the ones it was started from.
    static constexpr std::string_view kDeleted = " (deleted)";
    struct stat st {};
    if (buf.ends_with(kDeleted) && ::stat(buf.c_str(), &st) != 0) buf.resize(buf.size() - kDeleted.size());
    return buf;
}

[[noreturn]] void ThrowOpen(const std::string &path, int err) {
    throw EFOpenError("Unable to open file \"" + path + "\": " + SysErrorMessage(err));
}

[[noreturn]] void ThrowCreate(const std::string &path, int err) {
    throw EFCreateError("Unable to create file \"" + path + "\": " + SysErrorMessage(err));
}

}  // namespace

std::string ExecutableFolder() { return OsFolder(ExecutablePath()); }

std::string ApplicationName() {
    std::string name = OsName(ExecutablePath());
    const size_t dot = name.rfind('.');
    // A name that is all "extension" (".vestrune") keeps it, so that the
    // settings never land in the bare application-data folder.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

std::optional<std::string> LocalAppDataFolder() {
    std::string folder;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') {
        folder = xdg;
    } else if (home && home[0] == '/') {
        folder = IncludeTrailingPathDelimiter(home) + ".config";
    } else {
        return std::nullopt;
    }
    if (!ForceDirectories(folder)) return std::nullopt;
    return folder;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

std::string ExtractFileName(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1])) --i;
    return std::string(path.substr(i));
}

std::string ExtractFilePath(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1])) --i;
    return std::string(path.substr(0, i));
}

bool FileExists(const std::string &path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string &path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return false;
    if (DirectoryExists(p)) return true;
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (!ForceDirectories(p.substr(0, slash))) return false;
    }
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
    return DirectoryExists(p);
}

bool MoveFileNoReplace(const std::string &from, const std::string &to) {
    if (from.empty() || to.empty()) return false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // No no-replace rename on this file system: link, then unlink.
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return true;
            ::unlink(to.c_str());
            return false;
        }
        err = errno;
    }
    if (err == EXDEV) return MoveByCopy(from, to);
    return false;
}

std::string SysErrorMessage(int err) {
    char buf[256];
    std::string text = ::strerror_r(err, buf, sizeof buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string ReadWholeFile(const std::string &path) {
    Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) ThrowOpen(path, errno);
    // Others may read along but not write meanwhile; a writer that holds the
    // file makes this fail at once, as a sharing violation would.
    if (FlockRetry(fd.Get(), LOCK_SH | LOCK_NB) != 0) ThrowOpen(path, errno);
    std::string data;
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // an empty pipe opened without waiting
            ThrowOpen(path, errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void WriteWholeFile(const std::string &path, std::string_view bytes, unsigned newFileMode) {
    if (path.empty()) ThrowCreate(path, ENOENT);

    // A link keeps pointing where it did: the file it names is replaced.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char *real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }

    // Open the file being replaced for writing: this is the permission test a
    // plain rewrite would make, and the descriptor holds the exclusive lock
    // that keeps readers and other writers out until the new content is in
    // place.
    Fd old(OpenRetry(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat ost {};
    if (old.Get() < 0) {
        if (errno != ENOENT) ThrowCreate(path, errno);
    } else {
        if (::fstat(old.Get(), &ost) != 0) ThrowCreate(path, errno);
        if (!S_ISREG(ost.st_mode)) ThrowCreate(path, S_ISDIR(ost.st_mode) ? EISDIR : EINVAL);
        if (FlockRetry(old.Get(), LOCK_EX | LOCK_NB) != 0) ThrowCreate(path, errno);
    }

    std::string temp;
    Fd out(CreateTempBeside(target, old.Get() >= 0 ? 0600 : static_cast<mode_t>(newFileMode & 07777), temp));
    if (out.Get() < 0) ThrowCreate(path, errno);

    // Drops the unfinished new file; the old one was never touched.
    auto discard = [&] {
        out.Reset();
        ::unlink(temp.c_str());
    };

    if (old.Get() >= 0) {
        // Owner first: a change of owner clears set-id bits.
        if (::fchown(out.Get(), ost.st_uid, ost.st_gid) != 0) {
            // Unprivileged processes cannot give files away; the file stays ours.
        }
        if (::fchmod(out.Get(), ost.st_mode & 07777) != 0) {
            const int err = errno;
            discard();
            ThrowCreate(path, err);
        }
    }
    if (!WriteAll(out.Get(), bytes) || ::fsync(out.Get()) != 0 || ::close(out.Release()) != 0) {
        discard();
        throw EWriteError();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        ThrowCreate(path, err);
    }
    SyncFolder(OsFolder(target));
}

FileLock::FileLock(const std::string &path, std::chrono::milliseconds timeout) {
    const std::string lockPath = path + ".lock";
    Fd fd(OpenRetry(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (fd.Get() < 0) fd.Reset(OpenRetry(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if (err != EWOULDBLOCK) return;  // no locking on this file system
        if (std::chrono::steady_clock::now() >= deadline) ThrowOpen(path, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd_ = fd.Release();
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
