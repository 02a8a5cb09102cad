// Paths, folders, file moves and the low-level reading and safe rewriting of
// whole files. Paths are UTF-8 texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Folder of the running program file (from /proc/self/exe), ending in '/'.
std::string ExecutableFolder();

// File name of the running program without folder and without its last
// extension ("vestrune.beta" for "vestrune.beta.exe").
std::string ApplicationName();

// The user's per-user, machine-local application-data folder:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, created
// when missing. Empty when neither gives a folder.
std::optional<std::string> LocalAppDataFolder();

// Adds a trailing '/' unless the text already ends with one.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// The part after the last '/', '\\' or ':'.
std::string ExtractFileName(std::string_view path);

// The part up to and including the last '/', '\\' or ':'.
std::string ExtractFilePath(std::string_view path);

// True only for an existing entry that is not a folder (links followed).
bool FileExists(const std::string &path);

// True only for an existing folder (links followed).
bool DirectoryExists(const std::string &path);

// Creates the folder with every missing parent, outermost first; stops at the
// first level that cannot be made. Returns whether the folder exists after.
bool ForceDirectories(const std::string &path);

// Moves one file. Never replaces an existing target; works across file
// systems (copy beside the target, put in place only while the name is free,
// then remove the source). Returns success.
bool MoveFileNoReplace(const std::string &from, const std::string &to);

// The operating system's text for an error number, without a line break.
std::string SysErrorMessage(int err);

// Reads a whole file while other programs may read it but not write it
// (a shared advisory lock). Throws EFOpenError
// "Unable to open file \"<path>\": <system text>"; a file whose lock another
// writer holds fails at once rather than waiting.
std::string ReadWholeFile(const std::string &path);

// Replaces the whole content of a file safely: the bytes go to a temporary
// file in the same folder, which then takes the file's place, so a failure at
// any point leaves the old file or the new one, whole. While writing, the
// file is held under an exclusive advisory lock. A replaced file keeps its
// permission bits; a new file gets `newFileMode` (less the umask).
// Throws EFCreateError "Unable to create file \"<path>\": <system text>" when
// the file cannot be created, EWriteError when fewer bytes were taken.
void WriteWholeFile(const std::string &path, std::string_view bytes, unsigned newFileMode = 0644);

// Serialises read-modify-write cycles on one file between processes (two
// running copies of the program appending to the same file, say). The lock
// is an exclusive advisory lock on the sidecar file "<path>.lock", which is
// created when missing and left in place; it survives the file being replaced
// by WriteWholeFile. Hold it from before the file is read until after it is
// written:
//
//     FileLock lock(path);          // may throw EFOpenError
//     TStringList list;
//     if (FileExists(path)) list.LoadFromFile(path);
//     list.Add(record);
//     list.SaveToFile(path);
//
// Waits at most `timeout` for another holder, then throws EFOpenError
// "Unable to open file \"<path>\": <system text>". When the sidecar file
// cannot be made (a folder that may not be written), no lock is taken and
// the file operations report their own failure.
class FileLock {
public:
    explicit FileLock(const std::string &path,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Whether the lock is held (false when the sidecar could not be made).
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
