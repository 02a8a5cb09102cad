#include "platform/fileio.h"

#include "platform/exceptions.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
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

// Temporary files of this program are named ".<file name>.tmp" and 16 hex
// digits, random, beside the file they are for.
std::string TempName(const std::string &target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return OsFolder(target) + "." + OsName(target) + ".tmp" + suffix;
}

// Flushes a folder's entries to the disk; best effort.
void SyncFolder(const std::string &folder) {
    const int fd = OpenRetry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Puts `from` in place at `to` only while `to` is free. Both lie on the same
// file system. Returns 0 or an errno value; on failure both names are as
// they were.
int RenameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system has no no-replace rename: a hard link fails when the
    // name is taken, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int unlinkErr = errno;
        ::unlink(to.c_str());
        return unlinkErr;
    }
    return 0;
}

// A file being written that takes its name only once it is complete. It is
// unnamed where the file system allows (nothing of it outlives a crash);
// otherwise it has a temporary name. Either way its writer holds an
// exclusive lock on it, which tells a live one from one left by a crash.
class TempFile {
public:
    // 0 or an errno value.
    int Create(const std::string &target, mode_t mode) {
        const std::string folder = OsFolder(target);
        fd_.Reset(OpenRetry(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        if (fd_.Get() < 0) {
            const int err = errno;
            if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return err;
            for (int attempt = 0; fd_.Get() < 0; ++attempt) {
                name_ = TempName(target);
                fd_.Reset(OpenRetry(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
                const int openErr = errno;
                if (fd_.Get() < 0 && (openErr != EEXIST || attempt == 100)) {
                    name_.clear();
                    return openErr;
                }
            }
        }
        // Locked before it has a name, or (named) at once after creation.
        FlockRetry(fd_.Get(), LOCK_EX | LOCK_NB);
        return 0;
    }
    ~TempFile() { Discard(); }

    int Get() const { return fd_.Get(); }
    int Release() { return fd_.Release(); }

    // Gives the complete file the name `target`: replacing what is there, or
    // only while the name is free (EEXIST otherwise). 0 or an errno value.
    int Publish(const std::string &target, bool replace) {
        if (name_.empty()) {
            if (!replace) return LinkUnnamed(target);
            // A rename replaces in one step, but only a named file: name it
            // first. Only a crash right here leaves that name, and the next
            // rewrite removes it.
            for (int attempt = 0;; ++attempt) {
                name_ = TempName(target);
                const int err = LinkUnnamed(name_);
                if (err == 0) break;
                name_.clear();
                if (err != EEXIST || attempt == 100) return err;
            }
        }
        const int err = replace ? (::rename(name_.c_str(), target.c_str()) == 0 ? 0 : errno)
                                : RenameNoReplace(name_, target);
        if (err == 0) name_.clear();
        return err;
    }

    // Drops an unfinished file.
    void Discard() {
        if (!name_.empty()) ::unlink(name_.c_str());
        name_.clear();
        fd_.Reset();
    }

private:
    int LinkUnnamed(const std::string &to) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        const int err = errno;
        if (err != ENOENT) return err;  // no /proc: a privileged process can still do it
        return ::linkat(fd_.Get(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }

    Fd fd_;
    std::string name_;
};

// Removes the temporary files of `target` that no live writer holds: those
// of a writer that crashed (or of a program version that named them first).
void RemoveStaleTemps(const std::string &target) {
    const std::string folder = OsFolder(target);
    const std::string prefix = "." + OsName(target) + ".tmp";
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent *e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 16 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos)
            continue;
        const std::string path = folder + std::string(name);
        Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat held {}, named {};
        if (fd.Get() < 0 || FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.Get(), &held) != 0 ||
            ::lstat(path.c_str(), &named) != 0 || !S_ISREG(held.st_mode) || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        ::unlink(path.c_str());
    }
    ::closedir(dir);
}

// The file a path names once symbolic links at its end are followed, also
// when the last link dangles (its target is then what a write creates).
std::string FollowLinks(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<size_t>(n) >= text.size()) return path;
        text.resize(static_cast<size_t>(n));
        p = text.starts_with('/') ? text : OsFolder(p) + text;
    }
    return path;  // a loop: opening reports it
}

bool PWriteAll(int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

// 0 or an errno value.
int PReadAll(int fd, std::string &data) {
    struct stat st {};
    data.assign(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    size_t at = 0;
    for (;;) {
        if (data.size() - at < 65536) data.resize(at + 65536);
        const ssize_t n = ::pread(fd, data.data() + at, data.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        at += static_cast<size_t>(n);
    }
    data.resize(at);
    return 0;
}

// Writes over an open file in place, as a plain writer does. The room for
// a longer content is taken first, so a full disk fails before any old byte
// is touched; a write that still fails puts the old bytes back.
void RewriteInPlace(int fd, const std::string &old, std::string_view bytes) {
    const auto oldSize = static_cast<off_t>(old.size()), newSize = static_cast<off_t>(bytes.size());
    if (newSize > oldSize) {
        if (::posix_fallocate(fd, 0, newSize) != 0) {
            ::ftruncate(fd, oldSize);
            throw EWriteError();
        }
    }
    if (!PWriteAll(fd, bytes, 0) || ::ftruncate(fd, newSize) != 0 || ::fsync(fd) != 0) {
        PWriteAll(fd, old, 0);
        ::ftruncate(fd, oldSize);
        ::fsync(fd);
        throw EWriteError();
    }
}

// Copies a regular file into the folder of `to`, puts it in place while the
// name is free, then removes the source.
bool MoveByCopy(const std::string &from, const std::string &to) {
    Fd src(OpenRetry(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (src.Get() < 0) return false;
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    TempFile dst;
    if (dst.Create(to, 0600) != 0) return false;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::read(src.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!PWriteAll(dst.Get(), std::string_view(buf, static_cast<size_t>(n)), at)) return false;
        at += n;
    }
    if (::fchown(dst.Get(), st.st_uid, st.st_gid) != 0) {
        // Only a privileged process may give a file away; the copy then
        // belongs to the one moving it, as a fresh file would.
    }
    ::fchmod(dst.Get(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(dst.Get(), times);
    if (::fsync(dst.Get()) != 0 || dst.Publish(to, false) != 0) return false;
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
    const int err = RenameNoReplace(from, to);
    return err == 0 || (err == EXDEV && MoveByCopy(from, to));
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

namespace {

// The file that `path` names, opened for reading and writing and locked.
struct Opened {
    Fd fd;
    struct stat st {};
    std::string target;
};

enum class OpenResult { Done, Missing, OpenFailed, LockFailed };

// Opens and locks the file, waiting at most `wait` for the lock, and makes
// sure the path still names the locked file (another writer may have put a
// new one in its place meanwhile; that one is then taken). `err` tells why
// it failed.
OpenResult OpenLocked(const std::string &path, std::chrono::milliseconds wait, Opened &out, int &err) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int attempt = 0;; ++attempt) {
        out.target = FollowLinks(path);
        out.fd.Reset(OpenRetry(out.target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (out.fd.Get() < 0) {
            err = errno;
            return err == ENOENT ? OpenResult::Missing : OpenResult::OpenFailed;
        }
        if (::fstat(out.fd.Get(), &out.st) != 0) {
            err = errno;
            return OpenResult::OpenFailed;
        }
        if (!S_ISREG(out.st.st_mode)) {
            err = EINVAL;
            return OpenResult::OpenFailed;
        }
        while (FlockRetry(out.fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            err = errno;
            if (err != EWOULDBLOCK) break;  // no locking on this file system
            if (std::chrono::steady_clock::now() >= deadline) return OpenResult::LockFailed;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        struct stat now {};
        if (::stat(out.target.c_str(), &now) == 0 && now.st_dev == out.st.st_dev && now.st_ino == out.st.st_ino) {
            ::fstat(out.fd.Get(), &out.st);  // as it stands now that it is ours
            return OpenResult::Done;
        }
        if (attempt == 1000) {
            err = EAGAIN;
            return OpenResult::LockFailed;
        }
    }
}

// Writes a file that does not exist yet: complete, then named. False when
// the name was taken meanwhile.
bool CreateComplete(const std::string &path, const std::string &target, std::string_view bytes, mode_t mode) {
    RemoveStaleTemps(target);
    TempFile temp;
    if (const int err = temp.Create(target, mode)) ThrowCreate(path, err);
    if (!PWriteAll(temp.Get(), bytes, 0) || ::fsync(temp.Get()) != 0) throw EWriteError();
    const int err = temp.Publish(target, false);
    if (err == EEXIST) return false;
    if (err != 0) ThrowCreate(path, err);
    SyncFolder(OsFolder(target));
    return true;
}

// Replaces the content of the locked file `file`. A new file takes its place
// only where that keeps what the user set up: one link, the folder writable,
// owner and group kept. Otherwise it is written over in place. On success
// `file` holds the file now at the path, still locked.
void ReplaceContent(Opened &file, const std::string &path, std::string_view bytes, mode_t mode, FileModeRule rule) {
    const mode_t finalMode = rule == FileModeRule::Always ? mode : (file.st.st_mode & 07777);
    RemoveStaleTemps(file.target);
    TempFile temp;
    struct stat tst {};
    bool replace = file.st.st_nlink == 1 && temp.Create(file.target, 0600) == 0 && ::fstat(temp.Get(), &tst) == 0;
    if (replace && (tst.st_uid != file.st.st_uid || tst.st_gid != file.st.st_gid))
        replace = ::fchown(temp.Get(), file.st.st_uid, file.st.st_gid) == 0;
    if (replace) {
        if (!PWriteAll(temp.Get(), bytes, 0) || ::fsync(temp.Get()) != 0) throw EWriteError();
        if (::fchmod(temp.Get(), finalMode) != 0) ThrowCreate(path, errno);
        if (const int err = temp.Publish(file.target, true)) ThrowCreate(path, err);
        SyncFolder(OsFolder(file.target));
        file.fd.Reset(temp.Release());
        ::fstat(file.fd.Get(), &file.st);
        return;
    }
    temp.Discard();
    std::string old;
    if (const int err = PReadAll(file.fd.Get(), old)) ThrowCreate(path, err);
    if (rule == FileModeRule::Always && ::fchmod(file.fd.Get(), finalMode) != 0) {
        // Only the owner may change the mode; another user writing a file
        // shared with them leaves it as its owner set it.
    }
    RewriteInPlace(file.fd.Get(), old, bytes);
    ::fstat(file.fd.Get(), &file.st);
}

}  // namespace

void WriteWholeFile(const std::string &path, std::string_view bytes, unsigned mode, FileModeRule rule) {
    if (path.empty()) ThrowCreate(path, ENOENT);
    for (int attempt = 0;; ++attempt) {
        Opened file;
        int err = 0;
        switch (OpenLocked(path, std::chrono::milliseconds(0), file, err)) {
        case OpenResult::Done:
            ReplaceContent(file, path, bytes, static_cast<mode_t>(mode & 07777), rule);
            return;
        case OpenResult::Missing:
            // A file that appears meanwhile is replaced instead.
            if (CreateComplete(path, file.target, bytes, static_cast<mode_t>(mode & 07777))) return;
            if (attempt < 100) break;
            err = EEXIST;
            [[fallthrough]];
        default:
            ThrowCreate(path, err);
        }
    }
}

std::optional<LockedFile> LockedFile::Open(const std::string &path, std::chrono::milliseconds wait) {
    Opened file;
    int err = 0;
    switch (OpenLocked(path, wait, file, err)) {
    case OpenResult::Done:
        return LockedFile(file.fd.Release(), path, file.target);
    case OpenResult::Missing:
        return std::nullopt;
    case OpenResult::LockFailed:
        ThrowOpen(path, err);
    case OpenResult::OpenFailed:
        break;
    }
    // Writing is refused: say whether reading is too.
    if (err == EACCES || err == EPERM) {
        const int readable = OpenRetry(file.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (readable < 0) ThrowOpen(path, errno);
        ::close(readable);
    }
    ThrowCreate(path, err);
}

LockedFile::LockedFile(LockedFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), target_(std::move(other.target_)) {}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LockedFile::ReadAll() const {
    std::string data;
    if (const int err = PReadAll(fd_, data)) ThrowOpen(path_, err);
    return data;
}

FileStamp LockedFile::Stamp() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {};
    return FileStamp{st.st_dev,        st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void LockedFile::Append(std::string_view bytes) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw EWriteError();
    ssize_t n;
    do n = ::pwrite(fd_, bytes.data(), bytes.size(), st.st_size);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(bytes.size()) || ::fsync(fd_) != 0) {
        ::ftruncate(fd_, st.st_size);
        ::fsync(fd_);
        throw EWriteError();
    }
}

void LockedFile::Rewrite(std::string_view bytes) {
    Opened file;
    file.fd.Reset(std::exchange(fd_, -1));
    file.target = target_;
    if (::fstat(file.fd.Get(), &file.st) != 0) ThrowCreate(path_, errno);
    try {
        ReplaceContent(file, path_, bytes, 0, FileModeRule::NewFileOnly);
    } catch (...) {
        fd_ = file.fd.Release();
        throw;
    }
    fd_ = file.fd.Release();
}

bool CreateNewFile(const std::string &path, std::string_view bytes, unsigned mode) {
    if (path.empty()) ThrowCreate(path, ENOENT);
    return CreateComplete(path, FollowLinks(path), bytes, static_cast<mode_t>(mode & 07777));
}

}  // namespace platform
