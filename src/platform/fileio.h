// Paths, folders and file moves. Paths are UTF-8 texts. Nothing here throws:
// each function answers with its result (a bool, or an empty optional).
// Reading and writing files: platform/wholefile.h.
#pragma once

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

// True only for an existing entry that is not a folder (links followed).
bool FileExists(const std::string &path);

// True only for an existing folder (links followed).
bool DirectoryExists(const std::string &path);

// Creates the folder with every missing parent, outermost first; stops at the
// first level that cannot be made. Returns whether the folder exists after.
bool ForceDirectories(const std::string &path);

// Moves one file. Never replaces an existing target; works across file
// systems (copy beside the target, put in place only while the name is free,
// then remove the source). With `mode` the file has that mode from the moment
// it appears at the new name (a move that fails leaves the old mode). Returns
// success.
bool MoveFileNoReplace(const std::string &from, const std::string &to, std::optional<unsigned> mode = std::nullopt);

// The operating system's text for an error number, without a line break.
std::string SysErrorMessage(int err);

}  // namespace platform
