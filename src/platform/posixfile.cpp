/*
 * Carries out the file layer's writes with POSIX and Linux calls, retrying on EINTR and returning
 * errno values or bools instead of throwing. A temporary file is made unnamed where O_TMPFILE
 * works, else under a random name beside its target, and is locked with flock. It is then
 * published by linking or renaming it into place, and RemoveStaleTemps deletes named temporaries
 * whose lock nobody holds. In-place rewrites put the new content, with a device, inode, size and
 * sum header, into a journal before the file is touched, and ReplayJournal lets the next writer
 * finish or drop it. WriteJournal removes any journal already there, so a journal left by a dead
 * writer has to be replayed before the next rewrite.
 */
#include "platform/posixfile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

// Closes any descriptor already held before taking `fd`, so each Fd owns at most one open
// descriptor, and -1 means none.
void Fd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Loops only on EINTR; any other failure returns -1 with errno as open left it, which callers read
// right after.
int OpenRetry(const char *path, int flags, mode_t mode) {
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

// For "a/b/c.ini", OsFolder gives "a/b/" and OsName gives "c.ini"; for a bare "c.ini" they give ""
// and "c.ini".
std::string OsFolder(const std::string &path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string OsName(const std::string &path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string FollowLinks(const std::string &path) {
    std::string p = path;
    // At most 40 links are followed. A dangling link ends the loop early because lstat of its
    // target fails, and that target path is returned.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // A link's st_size is its target's length; 0 falls back to PATH_MAX. The extra byte lets a
        // target that grew since lstat show up as n filling the buffer.
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        // A readlink failure or an overlong target returns the path as given, not the partly
        // followed one.
        if (n < 0 || static_cast<size_t>(n) >= text.size()) return path;
        text.resize(static_cast<size_t>(n));
        // A relative target is taken from the link's own folder: "d/link" pointing to "x.ini"
        // becomes "d/x.ini".
        p = text.starts_with('/') ? text : OsFolder(p) + text;
    }
    return path;  // a loop: opening reports it
}

void SyncFolder(const std::string &folder) {
    // An empty folder means the current one, as OsFolder gives for a bare name; open and fsync
    // failures are ignored.
    const int fd = OpenRetry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool Refused(int err) {
    switch (err) {
    case EINVAL: case ENOSYS: case EOPNOTSUPP: case EPERM: case EACCES: case EXDEV: case EBUSY: case EMLINK:
        return true;
    default:
        return false;
    }
}

// renameat2 is tried first; only EINVAL, ENOSYS and ENOTSUP fall back to link and unlink, and any
// other error, EEXIST included, is returned as is.
int RenameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system has no no-replace rename: a hard link fails when the
    // name is taken, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // When the old name cannot be removed, the new link is undone so that both names stand as
    // before; the unlink's errno is returned.
    if (::unlink(from.c_str()) != 0) {
        const int unlinkErr = errno;
        ::unlink(to.c_str());
        return unlinkErr;
    }
    return 0;
}

bool PWriteAll(int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin; a short write moves both
        // the view and the offset on.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

int PReadAll(int fd, std::string &data) {
    struct stat st {};
    data.assign(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    size_t at = 0;
    for (;;) {
        // The buffer is always kept 64 KiB past `at`, so a file that grows while it is read is
        // still read to its end. A 10-byte file gives one read of 10, then one of 0, then
        // resize(10).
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

int CopyXattrs(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;  // none on this file system
    std::vector<char> names(static_cast<size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return errno;
    std::vector<char> value;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        const char *name = names.data() + at;
        at += std::char_traits<char>::length(name) + 1;
        // Each value is sized by its own query, and the length of the second read is the one
        // written.
        const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        if (n < 0) return errno;
        value.resize(static_cast<size_t>(n));
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0) return errno;
        if (::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) return errno;
    }
    return 0;
}

namespace {

// Temporary files of this program are named ".<file name>.tmp" and 16 hex
// digits, random, beside the file they are for.
std::string TempName(const std::string &target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return OsFolder(target) + "." + OsName(target) + ".tmp" + suffix;
}

}  // namespace

// An unnamed O_TMPFILE in the target's folder comes first. EISDIR or a Refused error falls back to
// named files made with O_EXCL, retrying on EEXIST for up to 101 names.
int TempFile::Create(const std::string &target, mode_t mode) {
    const std::string folder = OsFolder(target);
    fd_.Reset(OpenRetry(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_.Get() < 0) {
        const int err = errno;
        if (err != EISDIR && !Refused(err)) return err;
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
    // A failed lock does not fail Create.
    return 0;
}

int TempFile::Publish(const std::string &target, bool replace) {
    if (name_.empty()) {
        // Without replace, an unnamed file is linked straight to the target, and the link fails
        // with EEXIST when the name is taken.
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
    // On success name_ is cleared, so the destructor's Discard no longer unlinks the published
    // file.
    const int err = replace ? (::rename(name_.c_str(), target.c_str()) == 0 ? 0 : errno) : RenameNoReplace(name_, target);
    if (err == 0) name_.clear();
    return err;
}

// Unlinks only a named temporary that was not published; the descriptor is closed either way, so a
// second call does nothing.
void TempFile::Discard() {
    if (!name_.empty()) ::unlink(name_.c_str());
    name_.clear();
    fd_.Reset();
}

int TempFile::LinkUnnamed(const std::string &to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    // AT_SYMLINK_FOLLOW makes linkat link the file that the /proc/self/fd entry points to, not the
    // entry itself.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    if (err != ENOENT) return err;  // no /proc: a privileged process can still do it
    return ::linkat(fd_.Get(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

namespace {

// For "d/a.ini" the journal is "d/.a.ini.journal".
std::string JournalName(const std::string &target) { return OsFolder(target) + "." + OsName(target) + ".journal"; }

// Whether `name` is "<prefix>" and 16 lower-case hex digits.
bool IsTempName(std::string_view name, std::string_view prefix) {
    // Exact length and lower-case digits only: a name with 15 digits or with upper-case digits is
    // not matched.
    return name.starts_with(prefix) && name.size() == prefix.size() + 16 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

}  // namespace

void RemoveStaleTemps(const std::string &target) {
    const std::string folder = OsFolder(target);
    const std::string prefix = "." + OsName(target) + ".tmp", journalPrefix = "." + OsName(target) + ".journal.tmp";
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent *e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (!IsTempName(name, prefix) && !IsTempName(name, journalPrefix)) continue;
        const std::string path = folder + std::string(name);
        // Opened without following links; O_NONBLOCK keeps the open from waiting on a FIFO that
        // stands under such a name.
        Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat held {}, named {};
        // A name is unlinked only when its lock is won and the descriptor and the name still show
        // the same regular file, so a temporary held by a live writer, or one swapped after the
        // open, stays.
        if (fd.Get() < 0 || FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.Get(), &held) != 0 ||
            ::lstat(path.c_str(), &named) != 0 || !S_ISREG(held.st_mode) || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        ::unlink(path.c_str());
    }
    ::closedir(dir);
}

int CreatePlain(const std::string &target, std::string_view bytes, mode_t mode) {
    Fd fd(OpenRetry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.Get() < 0) return errno;
    FlockRetry(fd.Get(), LOCK_EX | LOCK_NB);
    if (!PWriteAll(fd.Get(), bytes, 0) || ::fsync(fd.Get()) != 0) {
        ::unlink(target.c_str());
        return -1;
    }
    return 0;
}

namespace {

constexpr std::string_view kJournalMagic = "vestrune journal 1\n";

unsigned long long Sum(std::string_view bytes) {
    unsigned long long h = 14695981039346656037ull;  // FNV-1a
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// After the magic line comes "<dev> <ino> <size> <sum>", for example "2049 131 5 <sum>" for 5
// bytes of content on device 2049, inode 131. The sum covers only the content.
std::string JournalHeader(const struct stat &st, std::string_view bytes) {
    char line[128];
    std::snprintf(line, sizeof line, "%llu %llu %zu %llu\n", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), bytes.size(), Sum(bytes));
    return std::string(kJournalMagic) + line;
}

// The new content that a complete journal holds for the file `st`, if it
// holds one.
bool JournalContent(const std::string &journal, const struct stat &st, std::string &content) {
    std::string data;
    {
        Fd fd(OpenRetry(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.Get() < 0 || PReadAll(fd.Get(), data) != 0) return false;
    }
    if (!data.starts_with(kJournalMagic)) return false;
    const size_t eol = data.find('\n', kJournalMagic.size());
    if (eol == std::string::npos) return false;
    unsigned long long dev = 0, ino = 0, sum = 0;
    size_t size = 0;
    const char *p = data.data() + kJournalMagic.size(), *end = data.data() + eol;
    // The character after dev and after ino is skipped unchecked, and the sum must end exactly at
    // the line end.
    for (auto *field : {&dev, &ino}) {
        const auto r = std::from_chars(p, end, *field);
        if (r.ec != std::errc() || r.ptr == end) return false;
        p = r.ptr + 1;
    }
    auto r = std::from_chars(p, end, size);
    if (r.ec != std::errc() || r.ptr == end) return false;
    r = std::from_chars(r.ptr + 1, end, sum);
    if (r.ec != std::errc() || r.ptr != end) return false;
    content = data.substr(eol + 1);
    // A journal cut short fails the size or sum check, and one for a file since replaced fails on
    // device or inode; `content` is set even then.
    return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino) &&
           content.size() == size && Sum(content) == sum;
}

void RemoveJournal(const std::string &journal) {
    // The folder is flushed only after a successful unlink, so the removal itself reaches the
    // disk.
    if (::unlink(journal.c_str()) == 0) SyncFolder(OsFolder(journal));
}

// Writes the bytes over the file and cuts it to their length, flushed.
bool WriteOver(int fd, std::string_view bytes) {
    // ftruncate after the write drops the old tail when the new content is shorter.
    return PWriteAll(fd, bytes, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
}

// Gives the journal its name only once it is complete where the file system
// allows; elsewhere it is written under its name (a torn one fails its sum).
bool WriteJournal(const std::string &journal, const std::string &header, std::string_view bytes) {
    auto fill = [&](int fd) {
        return PWriteAll(fd, header, 0) && PWriteAll(fd, bytes, static_cast<off_t>(header.size())) && ::fsync(fd) == 0;
    };
    ::unlink(journal.c_str());  // one left for another file
    {
        TempFile temp;
        // A TempFile published without replace makes a complete journal appear under its name in
        // one step; the TempFile's destructor discards it if any step failed.
        if (temp.Create(journal, 0600) == 0 && fill(temp.Get()) && temp.Publish(journal, false) == 0) {
            SyncFolder(OsFolder(journal));
            return true;
        }
    }
    // Fallback writes under the journal's own name; a crash during the write leaves a torn
    // journal, which JournalContent rejects.
    Fd j(OpenRetry(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (j.Get() < 0) return false;
    if (!fill(j.Get())) {
        ::unlink(journal.c_str());
        return false;
    }
    SyncFolder(OsFolder(journal));
    return true;
}

}  // namespace

bool JournalExists(const std::string &target) {
    struct stat st {};
    return ::lstat(JournalName(target).c_str(), &st) == 0;
}

int ReplayJournal(int fd, const std::string &target) {
    const std::string journal = JournalName(target);
    struct stat st {}, js {};
    if (::lstat(journal.c_str(), &js) != 0) return 0;
    if (::fstat(fd, &st) != 0) return errno;
    std::string content;
    if (JournalContent(journal, st, content)) {
        // A failed write-over keeps the journal for a later writer; errno 0 is reported as EIO.
        if (!WriteOver(fd, content)) return errno ? errno : EIO;
    }
    // Replayed, or torn before the file was touched, or for a file that no
    // longer stands at this name.
    RemoveJournal(journal);
    return 0;
}

int RewriteInPlace(int fd, const std::string &target, const std::string &old, std::string_view bytes) {
    const auto oldSize = static_cast<off_t>(old.size()), newSize = static_cast<off_t>(bytes.size());
    const std::string journal = JournalName(target);
    struct stat st {};
    // Needs fstat for the header's device and inode; without a journal the rewrite goes on anyway.
    const bool journaled = ::fstat(fd, &st) == 0 && WriteJournal(journal, JournalHeader(st, bytes), bytes);
    // Room for the longer size is reserved before any byte changes; on failure the file is cut
    // back to its old size.
    if (newSize > oldSize && ::posix_fallocate(fd, 0, newSize) != 0) {
        ::ftruncate(fd, oldSize);
        if (journaled) RemoveJournal(journal);
        return -1;
    }
    if (!WriteOver(fd, bytes)) {
        // Put the old bytes back; where that fails too, the journal stays and
        // the next writer completes the new content.
        if (WriteOver(fd, old) && journaled) RemoveJournal(journal);
        return -1;
    }
    if (journaled) RemoveJournal(journal);
    return 0;
}

}  // namespace platform::posix
