// The operating-system side of the file layer: descriptors, temporary files,
// renames, extended attributes and the journal of in-place rewrites. Every
// function here reports failure as an errno value (0: done) or a bool and
// throws nothing; the callers turn failures into the operator's messages.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform::posix {

// Closes a descriptor on every way out of a scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1);
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int OpenRetry(const char *path, int flags, mode_t mode = 0);
int FlockRetry(int fd, int op);

// The folder part of an operating-system path: up to and including the last
// '/'; empty for a bare name (the current folder).
std::string OsFolder(const std::string &path);
std::string OsName(const std::string &path);

// The file a path names once symbolic links at its end are followed, also
// when the last link dangles (its target is then what a write creates).
std::string FollowLinks(const std::string &path);

// Flushes a folder's entries to the disk; best effort.
void SyncFolder(const std::string &folder);

// Errors with which a file system refuses a way of writing that it does not
// offer (no unnamed temporary files, no no-replace rename, no hard links,
// no rename onto a mount point or across devices): the plain way still works.
bool Refused(int err);

// Puts `from` in place at `to` only while `to` is free; both on one file
// system. 0 or an errno value; on failure both names are as they were.
int RenameNoReplace(const std::string &from, const std::string &to);

bool PWriteAll(int fd, std::string_view bytes, off_t at);
int PReadAll(int fd, std::string &data);

// Copies every extended attribute (access lists included) of `from` to `to`.
// 0 or the errno value of the first that could not be carried.
int CopyXattrs(int from, int to);

// A file being written that takes its name only once it is complete. It is
// unnamed where the file system allows (nothing of it outlives a crash);
// otherwise it has a temporary name ".<file name>.tmp<16 hex digits>". Its
// writer holds an exclusive lock on it, which tells a live one from one
// left by a crash.
class TempFile {
public:
    int Create(const std::string &target, mode_t mode);
    ~TempFile() { Discard(); }
    int Get() const { return fd_.Get(); }
    int Release() { return fd_.Release(); }
    // Gives the complete file the name `target`: replacing what is there, or
    // only while the name is free (EEXIST otherwise).
    int Publish(const std::string &target, bool replace);
    void Discard();

private:
    int LinkUnnamed(const std::string &to);
    Fd fd_;
    std::string name_;
};

// Removes the temporary files of `target` and of its journal that no live
// writer holds.
void RemoveStaleTemps(const std::string &target);

// Creates a file that does not exist yet with exactly these bytes, the plain
// way: the name itself with O_EXCL, written and flushed; a failed write
// removes it again. 0, EEXIST when the name is taken, another errno value
// when it cannot be created, or -1 when the bytes could not be written.
int CreatePlain(const std::string &target, std::string_view bytes, mode_t mode);

// In-place rewrites of a locked file survive the writer's death: the new
// content goes first, complete and flushed, to a journal beside the file
// (".<file name>.journal", naming the file by device and inode and checked by
// a sum); then the file is written over and flushed, then the journal goes.
// A journal left by a writer that died is replayed by the next one that
// locks the file.
//
// Replays a journal left for the open, locked file `fd` named `target`, and
// removes one that is not for it. 0 or an errno value.
int ReplayJournal(int fd, const std::string &target);
// Whether a journal for `target` stands beside it.
bool JournalExists(const std::string &target);

// Writes `bytes` over the open, locked file `target` (old content `old`) in
// place, kept in its journal first; where the folder takes no journal, as a
// plain writer does. The room for a longer content is taken first, so a full
// disk fails before any old byte is touched; a write that still fails puts
// the old bytes back. 0, or -1 for a failed write.
int RewriteInPlace(int fd, const std::string &target, const std::string &old, std::string_view bytes);

}  // namespace platform::posix
