#include "platform/fileio.h"

#include "platform/posixfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using posix::Fd;
using posix::OpenRetry;
using posix::OsFolder;
using posix::OsName;

namespace {

bool IsDelimiter(char c) { return c == '/' || c == '\\' || c == ':'; }

// Copies a regular file into the folder of `to`, puts it in place while the
// name is free, then removes the source. The copy gets `mode`, or the
// source's mode.
bool MoveByCopy(const std::string &from, const std::string &to, std::optional<unsigned> mode) {
    Fd src(OpenRetry(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (src.Get() < 0) return false;
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    posix::TempFile dst;
    if (dst.Create(to, 0600) != 0) return false;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::read(src.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!posix::PWriteAll(dst.Get(), std::string_view(buf, static_cast<size_t>(n)), at)) return false;
        at += n;
    }
    if (::fchown(dst.Get(), st.st_uid, st.st_gid) != 0) {
        // Only a privileged process may give a file away; the copy then
        // belongs to the one moving it, as a fresh file would.
    }
    ::fchmod(dst.Get(), mode ? *mode & 07777 : st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(dst.Get(), times);
    if (::fsync(dst.Get()) != 0 || dst.Publish(to, false) != 0) return false;
    posix::SyncFolder(OsFolder(to));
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

namespace {

// Renames `from` to `to` only while `to` is free, or, on a file system with
// neither a no-replace rename nor hard links, after seeing it free, as a
// plain mover does; across file systems by a copy.
bool RenameWhileFree(const std::string &from, const std::string &to, std::optional<unsigned> mode) {
    const int err = posix::RenameNoReplace(from, to);
    if (err == 0) return true;
    if (err == EXDEV) return MoveByCopy(from, to, mode);
    struct stat st {};
    return posix::Refused(err) && ::lstat(to.c_str(), &st) != 0 && errno == ENOENT &&
           ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool MoveFileNoReplace(const std::string &from, const std::string &to, std::optional<unsigned> mode) {
    if (from.empty() || to.empty()) return false;
    if (!mode) return RenameWhileFree(from, to, mode);
    // The file takes the mode before it moves, so it never stands at the new
    // name with the old one; a link, or a file whose mode this user may not
    // change, is moved by a copy made with the mode.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return false;
    Fd src(S_ISREG(st.st_mode) ? OpenRetry(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1);
    if (src.Get() < 0 || ::fchmod(src.Get(), *mode & 07777) != 0) return MoveByCopy(from, to, mode);
    if (RenameWhileFree(from, to, mode)) return true;
    ::fchmod(src.Get(), st.st_mode & 07777);
    return false;
}

std::string SysErrorMessage(int err) {
    char buf[256];
    std::string text = ::strerror_r(err, buf, sizeof buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace platform
