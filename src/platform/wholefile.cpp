#include "platform/wholefile.h"

#include "platform/exceptions.h"
#include "platform/fileio.h"
#include "platform/posixfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

using posix::Fd;
using posix::FlockRetry;
using posix::OpenRetry;
using posix::OsFolder;

namespace {

[[noreturn]] void ThrowOpen(const std::string &path, int err) {
    throw EFOpenError("Unable to open file \"" + path + "\": " + SysErrorMessage(err));
}

[[noreturn]] void ThrowCreate(const std::string &path, int err) {
    throw EFCreateError("Unable to create file \"" + path + "\": " + SysErrorMessage(err));
}

// The file that `path` names, opened for reading and writing and locked.
struct Opened {
    Fd fd;
    struct stat st {};
    std::string target;
};

enum class OpenResult { Done, Missing, OpenFailed, LockFailed };

// Opens and locks the file, waiting at most `wait` for the lock, and makes
// sure the path still names the locked file (another writer may have put a
// new one in its place meanwhile; that one is then taken, for as long as the
// wait lasts). A rewrite left unfinished is completed. `err` tells why it
// failed.
OpenResult OpenLocked(const std::string &path, std::chrono::milliseconds wait, Opened &out, int &err) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int attempt = 0;; ++attempt) {
        out.target = posix::FollowLinks(path);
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
            if ((err = posix::ReplayJournal(out.fd.Get(), out.target)) != 0) return OpenResult::OpenFailed;
            ::fstat(out.fd.Get(), &out.st);  // as it stands now that it is ours
            return OpenResult::Done;
        }
        // Without a wait, a few rounds still ride out another writer's rename.
        if (attempt >= 100 && std::chrono::steady_clock::now() >= deadline) {
            err = EAGAIN;
            return OpenResult::LockFailed;
        }
    }
}

// Writes a file that does not exist yet: complete, then named, or, where the
// file system can name no complete file, created as a plain writer does.
// False when the name was taken meanwhile.
bool CreateComplete(const std::string &path, const std::string &target, std::string_view bytes, mode_t mode) {
    posix::RemoveStaleTemps(target);
    posix::TempFile temp;
    int err = temp.Create(target, mode);
    if (err == 0) {
        if (!posix::PWriteAll(temp.Get(), bytes, 0) || ::fsync(temp.Get()) != 0) throw EWriteError();
        err = temp.Publish(target, false);
        if (err == EEXIST) return false;
        if (err == 0) {
            posix::SyncFolder(OsFolder(target));
            return true;
        }
        temp.Discard();
    }
    if (!posix::Refused(err)) ThrowCreate(path, err);
    err = posix::CreatePlain(target, bytes, mode);
    if (err == EEXIST) return false;
    if (err < 0) throw EWriteError();
    if (err > 0) ThrowCreate(path, err);
    posix::SyncFolder(OsFolder(target));
    return true;
}

// Replaces the content of the locked file `file`. A new file takes its place
// only where that keeps what the user set up: one link, the folder writable,
// owner, group and extended attributes kept, and the system willing to
// rename. Otherwise it is written over in place. On success `file` holds the
// file now at the path, still locked.
void ReplaceContent(Opened &file, const std::string &path, std::string_view bytes, mode_t mode, FileModeRule rule) {
    const mode_t finalMode = rule == FileModeRule::Always ? mode : (file.st.st_mode & 07777);
    posix::RemoveStaleTemps(file.target);
    if (file.st.st_nlink == 1) {
        posix::TempFile temp;
        struct stat tst {};
        bool replace = temp.Create(file.target, 0600) == 0 && ::fstat(temp.Get(), &tst) == 0;
        if (replace && (tst.st_uid != file.st.st_uid || tst.st_gid != file.st.st_gid))
            replace = ::fchown(temp.Get(), file.st.st_uid, file.st.st_gid) == 0;
        if (replace) replace = posix::CopyXattrs(file.fd.Get(), temp.Get()) == 0;
        if (replace) {
            if (!posix::PWriteAll(temp.Get(), bytes, 0) || ::fsync(temp.Get()) != 0) throw EWriteError();
            if (::fchmod(temp.Get(), finalMode) != 0) ThrowCreate(path, errno);
            const int err = temp.Publish(file.target, true);
            if (err == 0) {
                posix::SyncFolder(OsFolder(file.target));
                file.fd.Reset(temp.Release());
                ::fstat(file.fd.Get(), &file.st);
                return;
            }
            if (!posix::Refused(err)) ThrowCreate(path, err);
        }
    }
    std::string old;
    if (const int err = posix::PReadAll(file.fd.Get(), old)) ThrowCreate(path, err);
    if (rule == FileModeRule::Always && ::fchmod(file.fd.Get(), finalMode) != 0) {
        // Only the owner may change the mode; another user writing a file
        // shared with them leaves it as its owner set it.
    }
    if (posix::RewriteInPlace(file.fd.Get(), file.target, old, bytes) != 0) throw EWriteError();
    ::fstat(file.fd.Get(), &file.st);
}

}  // namespace

std::string ReadWholeFile(const std::string &path) {
    // A rewrite that a writer left unfinished is completed before reading,
    // by whoever may write the file.
    if (const std::string target = posix::FollowLinks(path); posix::JournalExists(target)) {
        Fd fd(OpenRetry(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.Get() >= 0 && FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) == 0) posix::ReplayJournal(fd.Get(), target);
    }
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
    if (const int err = posix::PReadAll(fd_, data)) ThrowOpen(path_, err);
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
    return CreateComplete(path, posix::FollowLinks(path), bytes, static_cast<mode_t>(mode & 07777));
}

}  // namespace platform
