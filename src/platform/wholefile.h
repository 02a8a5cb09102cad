// Reading and replacing whole files and locked read-modify-write of one
// file. Every failure is an exception carrying the operator's text:
// EFOpenError, EFCreateError or EWriteError (platform/exceptions.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Reads a whole file while other programs may read it but not write it
// (a shared advisory lock). Throws EFOpenError
// "Unable to open file \"<path>\": <system text>"; a file whose lock another
// writer holds fails at once rather than waiting.
std::string ReadWholeFile(const std::string &path);

// Which files WriteWholeFile gives the mode it is passed.
enum class FileModeRule {
    NewFileOnly,  // an existing file keeps its permission bits
    Always,       // an existing file gets the mode too (as far as its owner may)
};

// Replaces the whole content of a file, held under an exclusive advisory lock
// meanwhile (another holder makes it fail at once). A link is followed: the
// file it names is written, and a dangling link gets its target created.
// Where the file can be replaced without changing what the user set up (a
// writable folder, one link, owner, group and extended attributes such as
// access lists kept), the bytes go to an unnamed temporary file that takes
// the file's place only once complete. Otherwise, and where the system
// refuses the rename (a file mounted on its own, a file system without it),
// the file is written over in place, the new content kept in a journal
// beside it first so that a writer dying midway leaves the old or the new
// content (see platform/posixfile.h). A new file appears whole or not at all
// where the file system can name a complete file, else it is created as a
// plain writer does; it gets `mode` less the umask.
// Throws EFCreateError "Unable to create file \"<path>\": <system text>"
// when the file cannot be created or opened for writing, EWriteError when the
// disk takes fewer bytes; after a failure the file holds its old bytes.
void WriteWholeFile(const std::string &path, std::string_view bytes, unsigned mode = 0644,
                    FileModeRule rule = FileModeRule::NewFileOnly);

// What identifies one state of a file's content cheaply: the file and its
// size and change times. Equal stamps mean, for every writer that goes
// through the file system's ordinary calls, the same bytes.
struct FileStamp {
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
    bool operator==(const FileStamp &) const = default;
};

// An existing file opened for reading and writing and held under an
// exclusive advisory lock on the file itself, so that read-modify-write
// cycles of several running programs never mix:
//
//     if (auto f = LockedFile::Open(path, wait)) {
//         std::string old = f->ReadAll();
//         f->Append(...) or f->Rewrite(...);
//     }
//
// Another copy may replace the file by rename while this one waits for the
// lock: Open then takes the file that the path names afterwards, within the
// same bound however often that happens. A rewrite that a writer left
// unfinished is completed first.
class LockedFile {
public:
    // Nothing when no file exists at the path (a dangling link included).
    // Waits at most `wait` for another holder, then throws EFOpenError
    // "Unable to open file \"<path>\": <system text>"; EFOpenError also when
    // the file cannot be read, EFCreateError when it can be read but not
    // written or is no regular file.
    static std::optional<LockedFile> Open(const std::string &path, std::chrono::milliseconds wait);

    LockedFile(LockedFile &&other) noexcept;
    LockedFile &operator=(LockedFile &&) = delete;
    ~LockedFile();

    std::string ReadAll() const;  // throws EFOpenError
    FileStamp Stamp() const;

    // Writes the bytes at the end in one write and flushes them to the disk;
    // a failed or short write cuts the file back to its old length and
    // throws EWriteError.
    void Append(std::string_view bytes);

    // Replaces the whole content, as WriteWholeFile does for an existing
    // file; the object then holds the new file, still locked.
    void Rewrite(std::string_view bytes);

private:
    LockedFile(int fd, std::string path, std::string target) : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
    int fd_;
    std::string path_;    // as given, for messages
    std::string target_;  // the file itself, links followed
};

// Creates a file that does not exist yet with exactly these bytes (all or
// nothing; `mode` less the umask). Returns false when a file appeared at the
// path meanwhile, which is then left alone. Throws as WriteWholeFile.
bool CreateNewFile(const std::string &path, std::string_view bytes, unsigned mode = 0644);

}  // namespace platform
