#include "platform/fileio.h"
#include "platform/wholefile.h"

#include "platform/exceptions.h"

#include "support/files_fixture.h"

#include <sys/stat.h>

#include <memory>
#include <thread>

using namespace platform;
using filetest::InChild;
using filetest::Mode;
using filetest::ScratchDir;
using testsupport::MessageOf;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(PathText, SplitsAtSlashBackslashAndColon) {
    struct Case { const char *path, *name; };
    const Case cases[] = {
        {"/home/u/.config/vestrune/vestrune.ini", "vestrune.ini"},
        {"C:\\Users\\u\\vestrune.ini", "vestrune.ini"},
        {"C:vestrune.ini", "vestrune.ini"},
        {"vestrune.ini", "vestrune.ini"},
        {"/folder/", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
}

TEST(ProgramFile, FolderEndsInSlashAndNameHasNoExtension) {
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    // The test program is built as "test_files" in a folder of that name.
    EXPECT_EQ(ApplicationName(), "test_files");
    EXPECT_TRUE(FileExists(folder + ApplicationName()));
}

TEST(LocalAppData, FollowsXdgThenHomeAndCreatesTheFolder) {
    ScratchDir dir;
    WriteFileBytes(dir / "plainfile", "x");
    {
        EnvVar xdg("XDG_CONFIG_HOME", (dir / "xdg/deep").c_str());
        EnvVar home("HOME", (dir / "home").c_str());
        EXPECT_EQ(LocalAppDataFolder(), dir / "xdg/deep");
        EXPECT_TRUE(DirectoryExists(dir / "xdg/deep"));
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", "relative/path");  // not absolute: ignored
        EnvVar home("HOME", (dir / "home").c_str());
        EXPECT_EQ(LocalAppDataFolder(), dir / "home/.config");
        EXPECT_TRUE(DirectoryExists(dir / "home/.config"));
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        EXPECT_EQ(LocalAppDataFolder(), std::nullopt);
    }
    {
        // A folder that cannot be made counts as none.
        EnvVar xdg("XDG_CONFIG_HOME", (dir / "plainfile/config").c_str());
        EXPECT_EQ(LocalAppDataFolder(), std::nullopt);
    }
}

TEST(ExistenceTests, FilesAndFoldersFollowLinks) {
    ScratchDir dir;
    WriteFileBytes(dir / "file", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "file", dir / "link-to-file");
    std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    struct Case { const char *name; bool file, folder; };
    const Case cases[] = {
        {"file", true, false},         {"folder", false, true},  {"link-to-file", true, false},
        {"link-to-folder", false, true}, {"dangling", false, false}, {"missing", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FileExists(dir / c.name), c.file) << c.name;
        EXPECT_EQ(DirectoryExists(dir / c.name), c.folder) << c.name;
    }
}

TEST(ForceDirectories, CreatesAllParentsAndStopsAtTheFirstFailure) {
    ScratchDir dir;
    EXPECT_TRUE(ForceDirectories(dir / "a/b/c/"));
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    EXPECT_TRUE(ForceDirectories(dir / "a/b"));  // already there

    WriteFileBytes(dir / "a/file", "x");
    EXPECT_FALSE(ForceDirectories(dir / "a/file/d/e"));
    EXPECT_EQ(ReadFileBytes(dir / "a/file"), "x");
}

TEST(MoveFile, MovesBytesAndNeverReplaces) {
    ScratchDir dir;
    const std::string content("ini\0\xFF\r\nbytes", 12);
    WriteFileBytes(dir / "old.ini", content);
    std::filesystem::create_directory(dir / "cfg");
    ASSERT_TRUE(MoveFileNoReplace(dir / "old.ini", dir / "cfg/new.ini"));
    EXPECT_FALSE(FileExists(dir / "old.ini"));
    EXPECT_EQ(ReadFileBytes(dir / "cfg/new.ini"), content);

    // Target taken by a file or a folder: nothing moves.
    WriteFileBytes(dir / "old.ini", "legacy");
    EXPECT_FALSE(MoveFileNoReplace(dir / "old.ini", dir / "cfg/new.ini"));
    std::filesystem::create_directory(dir / "cfg/taken.ini");
    EXPECT_FALSE(MoveFileNoReplace(dir / "old.ini", dir / "cfg/taken.ini"));
    EXPECT_EQ(ReadFileBytes(dir / "old.ini"), "legacy");
    EXPECT_EQ(ReadFileBytes(dir / "cfg/new.ini"), content);
    EXPECT_TRUE(DirectoryExists(dir / "cfg/taken.ini"));

    EXPECT_FALSE(MoveFileNoReplace(dir / "old.ini", dir / "no-such-folder/x.ini"));
    EXPECT_FALSE(MoveFileNoReplace(dir / "absent.ini", dir / "cfg/absent.ini"));
    EXPECT_EQ(ReadFileBytes(dir / "old.ini"), "legacy");
}

TEST(MoveFile, WorksAcrossFileSystems) {
    ScratchDir here;
    ScratchDir there("/dev/shm");
    struct stat a {}, b {};
    if (::stat(here.Path().c_str(), &a) != 0 || ::stat(there.Path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at hand";

    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    WriteFileBytes(here / "zuvel.ini", content);
    ::chmod((here / "zuvel.ini").c_str(), 0640);
    ASSERT_TRUE(MoveFileNoReplace(here / "zuvel.ini", there / "vestrune.ini"));
    EXPECT_FALSE(FileExists(here / "zuvel.ini"));
    EXPECT_EQ(ReadFileBytes(there / "vestrune.ini"), content);
    EXPECT_EQ(Mode(there / "vestrune.ini"), 0640u);
    EXPECT_EQ(there.Names(), std::vector<std::string>{"vestrune.ini"});  // no copy left behind

    WriteFileBytes(here / "zuvel.ini", "legacy");
    EXPECT_FALSE(MoveFileNoReplace(here / "zuvel.ini", there / "vestrune.ini"));
    EXPECT_EQ(ReadFileBytes(here / "zuvel.ini"), "legacy");
    EXPECT_EQ(ReadFileBytes(there / "vestrune.ini"), content);
    EXPECT_EQ(there.Names(), std::vector<std::string>{"vestrune.ini"});
}

TEST(ReadWholeFile, ReadsBytesAndReportsWhatCannotBeOpened) {
    ScratchDir dir;
    const std::string path = dir / "f.txt";
    const std::string content("a\0b\r\n\xFE", 6);
    WriteFileBytes(path, content);
    {
        testsupport::HeldLock reader(path, LOCK_SH);  // other readers are welcome
        EXPECT_EQ(ReadWholeFile(path), content);
    }

    auto message = [](const std::string &p) { return MessageOf<EFOpenError>([&] { ReadWholeFile(p); }); };
    EXPECT_EQ(message(dir / "missing.txt"),
              "Unable to open file \"" + (dir / "missing.txt") + "\": No such file or directory");
    {
        testsupport::HeldLock writer(path, LOCK_EX);  // a writer keeps readers out, at once
        EXPECT_EQ(message(path), "Unable to open file \"" + path + "\": Resource temporarily unavailable");
    }
}

TEST(WriteWholeFile, ReplacesContentKeepingModeAndLinks) {
    ScratchDir dir;
    const mode_t oldMask = ::umask(022);
    WriteWholeFile(dir / "new-default", "x");
    WriteWholeFile(dir / "new-private", "x", 0600);
    EXPECT_EQ(Mode(dir / "new-default"), 0644u);
    EXPECT_EQ(Mode(dir / "new-private"), 0600u);

    ::chmod((dir / "new-private").c_str(), 0640);
    const std::string content("new\0content\r\n", 13);
    WriteWholeFile(dir / "new-private", content, 0600);
    EXPECT_EQ(ReadFileBytes(dir / "new-private"), content);
    EXPECT_EQ(Mode(dir / "new-private"), 0640u);

    // Through a link: the link stays and the file it names changes.
    std::filesystem::create_symlink(dir / "new-default", dir / "link");
    WriteWholeFile(dir / "link", "via link");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(ReadFileBytes(dir / "new-default"), "via link");
    ::umask(oldMask);

    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link", "new-default", "new-private"}));
}

TEST(WriteWholeFile, FailuresLeaveTheOldFileWhole) {
    ScratchDir dir;
    const std::string path = dir / "f.ini";
    WriteFileBytes(path, "old content");
    auto createMessage = [](const std::string &p, const std::string &bytes) {
        return MessageOf<EFCreateError>([&] { WriteWholeFile(p, bytes); });
    };

    // A folder in the file's place, a missing folder, a file being read.
    std::filesystem::create_directory(dir / "folder.ini");
    EXPECT_EQ(createMessage(dir / "folder.ini", "x"),
              "Unable to create file \"" + (dir / "folder.ini") + "\": Is a directory");
    EXPECT_EQ(createMessage(dir / "absent/f.ini", "x"),
              "Unable to create file \"" + (dir / "absent/f.ini") + "\": No such file or directory");
    {
        testsupport::HeldLock reader(path, LOCK_SH);
        EXPECT_EQ(createMessage(path, "new"), "Unable to create file \"" + path + "\": Resource temporarily unavailable");
    }
    EXPECT_EQ(ReadFileBytes(path), "old content");

    // A read-only file is not replaced behind its back, though the folder
    // would allow a new entry (checked as an unprivileged user).
    ::chmod(dir.Path().c_str(), 0777);
    ::chmod(path.c_str(), 0444);
    EXPECT_EQ(filetest::AsNobody([&] {
                  WriteWholeFile(path, "new");
                  return std::string("written");
              }),
              "exception: Unable to create file \"" + path + "\": Permission denied");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(ReadFileBytes(path), "old content");

    // The disk takes fewer bytes than were written, reported or fatal to the
    // writer; whether a new file was to take the old one's place or, with
    // another name linked to it, the old one was written over in place.
    const std::string big(4096, 'n');
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "replaced");
        if (inPlace) std::filesystem::create_hard_link(path, dir / "g.ini");
        EXPECT_EQ(InChild([&] { WriteWholeFile(path, big); return std::string("written"); }, 1000),
                  "exception: Stream write error");
        EXPECT_EQ(ReadFileBytes(path), "old content");
        EXPECT_EQ(InChild([&] { WriteWholeFile(path, big); return std::string("written"); }, 1000, false),
                  "signal " + std::to_string(SIGXFSZ));
        EXPECT_EQ(ReadFileBytes(path), "old content");
    }

    // No temporary file stays behind, not even the killed writer's.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"f.ini", "folder.ini", "g.ini"}));
}

// A rewrite keeps the file as the user set it up: the file a link names,
// the other names of a hard-linked file, its owner, group and mode, and a
// folder the user may not write.
TEST(WriteWholeFile, KeepsWhatTheUserSetUp) {
    ScratchDir dir;
    ::chmod(dir.Path().c_str(), 0755);  // nobody may enter, not write

    WriteFileBytes(dir / "linked", "old");
    std::filesystem::create_hard_link(dir / "linked", dir / "other-name");
    WriteWholeFile(dir / "linked", "new");
    EXPECT_EQ(ReadFileBytes(dir / "other-name"), "new");
    EXPECT_EQ(std::filesystem::hard_link_count(dir / "linked"), 2u);

    // A dangling link gets its target created, as a plain writer would.
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_symlink("real/target.ini", dir / "dangling");
    WriteWholeFile(dir / "dangling", "created", 0600);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_EQ(ReadFileBytes(dir / "real/target.ini"), "created");
    EXPECT_EQ(Mode(dir / "real/target.ini"), 0600u);

    // A file the user may write, in a folder the user may not.
    WriteFileBytes(dir / "writable", "old content");
    ::chmod((dir / "writable").c_str(), 0666);
    EXPECT_EQ(filetest::AsNobody([&] {
                  WriteWholeFile(dir / "writable", "new");
                  return ReadFileBytes(dir / "writable");
              }),
              "new");

    if (::geteuid() != 0) GTEST_SKIP() << "files of other users are made by root";
    // Another user's file written by root keeps its owner.
    WriteFileBytes(dir / "theirs", "old");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), filetest::kNobody, filetest::kNobody), 0);
    WriteWholeFile(dir / "theirs", "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, filetest::kNobody);
    EXPECT_EQ(ReadFileBytes(dir / "theirs"), "new");

    // A file shared through its group, written by a member of the group in
    // a folder they may write: it stays root's, with its group and mode.
    std::filesystem::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0777);
    const std::string shared = dir / "shared/f";
    WriteFileBytes(shared, "old content");
    ASSERT_EQ(::chown(shared.c_str(), 0, filetest::kNobody), 0);
    ::chmod(shared.c_str(), 0664);
    EXPECT_EQ(filetest::AsNobody([&] {
                  WriteWholeFile(shared, "longer new content");
                  return ReadFileBytes(shared);
              }),
              "longer new content");
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, filetest::kNobody);
    EXPECT_EQ(Mode(shared), 0664u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "shared"), {}), 1);
}

TEST(WriteWholeFile, NoTemporaryFileOutlivesTheNextRewrite) {
    ScratchDir dir;
    const std::string path = dir / "f.ini";
    WriteFileBytes(path, "old");
    // Temporary files as a crash between naming and renaming, or an older
    // version of the program, leaves them; one that a live writer holds; and
    // one that is not this program's.
    WriteFileBytes(dir / ".f.ini.tmp0123456789abcdef", "Password=secret");
    WriteFileBytes(dir / ".f.ini.tmpfedcba9876543210", "being written");
    WriteFileBytes(dir / ".f.ini.tmp-not-ours", "x");
    testsupport::HeldLock live(dir / ".f.ini.tmpfedcba9876543210", LOCK_EX);
    WriteWholeFile(path, "new");
    EXPECT_EQ(ReadFileBytes(path), "new");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{".f.ini.tmp-not-ours", ".f.ini.tmpfedcba9876543210", "f.ini"}));
}

TEST(LockedFile, WaitsForAnotherHolderWithinItsBound) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    WriteFileBytes(path, "A\r\n");
    auto holder = std::make_unique<testsupport::HeldLock>(path, LOCK_EX);
    EXPECT_EQ(testsupport::MessageOf<EFOpenError>([&] { LockedFile::Open(path, std::chrono::milliseconds(50)); }),
              "Unable to open file \"" + path + "\": Resource temporarily unavailable");

    // The holder puts a new file in the path's place, then lets go: the
    // waiting side takes the new file, not the one it first opened.
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteFileBytes(dir / "new", "B\r\n");
        std::filesystem::rename(dir / "new", path);
        holder.reset();
    });
    std::optional<LockedFile> file = LockedFile::Open(path, std::chrono::milliseconds(10000));
    other.join();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->ReadAll(), "B\r\n");
    EXPECT_FALSE(LockedFile::Open(dir / "absent", std::chrono::milliseconds(0)));
}
