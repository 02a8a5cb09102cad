#include "platform/textfile.h"

#include "platform/exceptions.h"
#include "platform/fileio.h"
#include "platform/wholefile.h"

#include "support/files_fixture.h"

#include <fstream>
#include <optional>
#include <sys/stat.h>

using namespace platform;
using filetest::InChild;
using filetest::Mode;
using filetest::ScratchDir;
using filetest::U16;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

std::string S(const char *bytes, size_t n) { return std::string(bytes, n); }

const std::string kLE = "\xFF\xFE", kBE = "\xFE\xFF", kU8 = "\xEF\xBB\xBF";

}  // namespace

// Each case: the file before (none when absent), the records appended one
// after another, and the file's bytes afterwards.
TEST(PendingAppend, FileBytesAfterAppending) {
    struct Case {
        const char *what;
        std::optional<std::string> before;
        std::vector<std::string> records;
        std::string after;
    };
    const Case cases[] = {
        {"no file", std::nullopt, {"<CALL:4>EA1A<EOR>"}, "<CALL:4>EA1A<EOR>\r\n"},
        {"empty file", "", {"R"}, "R\r\n"},
        {"lone UTF-8 mark", kU8, {"R"}, kU8 + "R\r\n"},
        {"last line without break", "A\r\nB", {"R"}, "A\r\nB\r\nR\r\n"},
        {"trailing empty lines kept", "A\r\n\r\n\r\n", {"R"}, "A\r\n\r\n\r\nR\r\n"},
        {"LF only", "A\nB\n", {"R"}, "A\r\nB\r\nR\r\n"},
        {"CR only", "A\rB\r", {"R"}, "A\r\nB\r\nR\r\n"},
        {"LF CR is two breaks, CR CR LF too", "A\n\rB\r\r\nC", {"R"}, "A\r\n\r\nB\r\n\r\nC\r\nR\r\n"},
        {"record ending in CR LF leaves an empty line", std::nullopt, {"R\r\n", "S"}, "R\r\n\r\nS\r\n"},
        {"lone LF kept until the next append", "A\r\n", {"R1\nR2"}, "A\r\nR1\nR2\r\n"},
        {"lone LF becomes CR LF at the next append", "A\r\n", {"R1\nR2", "S"}, "A\r\nR1\r\nR2\r\nS\r\n"},
        {"empty record", "A\r\n", {""}, "A\r\n\r\n"},
        {"lone CR then more records", "A\r\n", {"R\r", "S", "T\nU", "V"}, "A\r\nR\r\n\r\nS\r\nT\r\nU\r\nV\r\n"},
        {"UTF-16 with a break inside a record", kLE + U16("A\r\n", false), {"R\nS", "T"},
         kLE + U16("A\r\nR\r\nS\r\nT\r\n", false)},
        {"invalid UTF-8 and NUL kept", S("\xFF\xC3(\0x\n", 6), {S("\xFE\0", 2)}, S("\xFF\xC3(\0x\r\n\xFE\0\r\n", 11)},
        {"UTF-8 mark kept", kU8 + "A", {"\xC3\xB1"}, kU8 + "A\r\n\xC3\xB1\r\n"},
        {"UTF-16 LE stays UTF-16 LE", kLE + U16("A\n", false), {"\xC3\xA9"},
         kLE + U16("A\r\n\xC3\xA9\r\n", false)},
        {"UTF-16 BE stays UTF-16 BE", kBE + U16("A\rB", true), {"C"}, kBE + U16("A\r\nB\r\nC\r\n", true)},
        // A surrogate pair survives; bytes that are no UTF-8 become U+FFFD.
        {"UTF-16 record conversion", kLE, {"\xF0\x9F\x93\xBB\xFF"},
         kLE + S("\x3D\xD8\xFB\xDC\xFD\xFF\r\0\n\0", 10)},
        // An unpaired surrogate and an odd last byte in the file become U+FFFD.
        {"UTF-16 damage", kLE + S("\x00\xD8" "A\0" "B", 5), {"R"},
         kLE + S("\xFD\xFF" "A\0" "\xFD\xFF" "\r\0\n\0" "R\0\r\0\n\0", 16)},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        const std::string path = dir / "pendientes.adi";
        const std::string batchPath = dir / "batch.adi";
        if (c.before) WriteFileBytes(path, *c.before);
        if (c.before) WriteFileBytes(batchPath, *c.before);
        for (const auto &r : c.records) AppendLineLocked(path, r);
        EXPECT_EQ(ReadFileBytes(path), c.after) << c.what;
        // All the records at once come to the same bytes.
        AppendLinesLocked(batchPath, c.records);
        EXPECT_EQ(ReadFileBytes(batchPath), c.after) << c.what << " (at once)";
    }
}

TEST(TextFile, DecodingRemembersEncodingAndSplittingFindsLines) {
    DecodedText d = DecodeTextFile(kBE + U16("x\r\n\r\ny", true));
    EXPECT_EQ(SplitLines(d.text), (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(d.encoding, TextEncoding::Utf16BE);
    EXPECT_TRUE(d.hasBom);

    // A file that only looks like UTF-16 without a mark is taken as bytes.
    d = DecodeTextFile(U16("x\n", false));
    EXPECT_EQ(SplitLines(d.text), (std::vector<std::string>{S("x\0", 2), S("\0", 1)}));
    EXPECT_EQ(d.encoding, TextEncoding::Utf8);
    EXPECT_FALSE(d.hasBom);
}

TEST(PendingAppend, FailuresLeaveTheFileUnchanged) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    auto append = [&](const std::string &p) {
        return testsupport::MessageOf<Exception>([&] { AppendLineLocked(p, "NEW", std::chrono::milliseconds(100)); });
    };

    // A folder in the file's place counts as no file, then cannot be replaced.
    std::filesystem::create_directory(dir / "folder.adi");
    EXPECT_EQ(append(dir / "folder.adi"), "Unable to create file \"" + (dir / "folder.adi") + "\": Is a directory");
    EXPECT_TRUE(DirectoryExists(dir / "folder.adi"));

    // Another program is writing the file.
    WriteFileBytes(path, "OLD1\r\nOLD2\r\n");
    {
        testsupport::HeldLock writer(path, LOCK_EX);
        EXPECT_EQ(append(path), "Unable to open file \"" + path + "\": Resource temporarily unavailable");
    }
    EXPECT_EQ(ReadFileBytes(path), "OLD1\r\nOLD2\r\n");

    // The disk takes part of the record (reported), or none and the writer
    // dies of it: the earlier records stay, whether the record was to be
    // added at the end or the file rewritten whole.
    const std::string record(5000, 'q');
    for (const std::string before : {"OLD1\r\nOLD2\r\n", "OLD1\nOLD2"}) {
        WriteFileBytes(path, before);
        EXPECT_EQ(InChild([&] { AppendLineLocked(path, record); return std::string("stored"); }, 2000),
                  "exception: Stream write error");
        EXPECT_EQ(ReadFileBytes(path), before);
        EXPECT_EQ(InChild([&] { AppendLineLocked(path, record); return std::string("stored"); },
                          static_cast<long>(before.size()), false),
                  "signal " + std::to_string(SIGXFSZ));
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder.adi", "pendientes.adi"}));
}

TEST(PendingAppend, TwoProgramsAppendingLoseNoRecord) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    // The first append rewrites this file and puts a new one in its place
    // while the other copy may be waiting for the old one.
    WriteFileBytes(path, "X\n");
    constexpr int kEach = 40;
    // Both copies run at the same time, each in a process of its own.
    auto start = [&](char who) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                for (int i = 0; i < kEach; ++i) AppendLineLocked(path, std::string(1, who) + std::to_string(i));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        return pid;
    };
    const pid_t pids[] = {start('a'), start('b')};
    for (const pid_t pid : pids) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an append failed";
    }

    const std::vector<std::string> lines = SplitLines(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), 2u * kEach + 1);
    EXPECT_EQ(lines[0], "X");
    int nextA = 0, nextB = 0;
    for (const auto &line : std::vector(lines.begin() + 1, lines.end())) {
        int &next = line[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(line.substr(1), std::to_string(next)) << "records out of order or lost";
        ++next;
    }
}

// An append keeps the file as the user set it up: the file a link names,
// the other names of a hard-linked file, a folder the user may not write,
// and the owner of a file shared through its group.
TEST(PendingAppend, KeepsWhatTheUserSetUp) {
    ScratchDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    // Each file once in saved form (the record goes at the end) and once not
    // (the file is rewritten whole).
    for (const std::string before : {"A\r\n", "A\n"}) {
        SCOPED_TRACE(before);
        const std::string after = "A\r\nR\r\n";
        WriteFileBytes(dir / "linked.adi", before);
        std::filesystem::create_hard_link(dir / "linked.adi", dir / "other-name.adi");
        AppendLineLocked(dir / "linked.adi", "R");
        EXPECT_EQ(ReadFileBytes(dir / "other-name.adi"), after);

        std::filesystem::create_directory(dir / "real");
        WriteFileBytes(dir / "real/target.adi", before);
        std::filesystem::create_symlink("real/target.adi", dir / "link.adi");
        AppendLineLocked(dir / "link.adi", "R");
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.adi"));
        EXPECT_EQ(ReadFileBytes(dir / "real/target.adi"), after);

        WriteFileBytes(dir / "writable.adi", before);
        ::chmod((dir / "writable.adi").c_str(), 0666);
        EXPECT_EQ(filetest::AsNobody([&] {
                      AppendLineLocked(dir / "writable.adi", "R");
                      return ReadFileBytes(dir / "writable.adi");
                  }),
                  after);

        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.adi", "linked.adi", "other-name.adi", "real",
                                                         "writable.adi"}));
        for (const char *name : {"linked.adi", "other-name.adi", "link.adi", "real", "writable.adi"})
            std::filesystem::remove_all(dir / name);
    }

    // A dangling link gets its target created.
    std::filesystem::create_symlink("made.adi", dir / "dangling.adi");
    AppendLineLocked(dir / "dangling.adi", "R");
    EXPECT_EQ(ReadFileBytes(dir / "made.adi"), "R\r\n");
}

// A file shared through its group, appended to by a member of the group: it
// stays its owner's, with its group and mode.
TEST(PendingAppend, KeepsTheOwnerOfAFileSharedThroughItsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user is made by root";
    ScratchDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    const std::string path = dir / "p.adi";
    for (const std::string before : {"A\r\n", "A\n"}) {
        SCOPED_TRACE(before);
        WriteFileBytes(path, before);
        ASSERT_EQ(::chown(path.c_str(), 0, filetest::kNobody), 0);
        ::chmod(path.c_str(), 0664);
        EXPECT_EQ(filetest::AsNobody([&] {
                      AppendLineLocked(path, "R");
                      return ReadFileBytes(path);
                  }),
                  "A\r\nR\r\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, filetest::kNobody);
        EXPECT_EQ(Mode(path), 0664u);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"p.adi"});
    }
}

// The next append notices a change that another program made after this
// one's last write, though it no longer reads the file it wrote itself.
TEST(PendingAppend, ANewChangeByAnotherProgramIsSeen) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    AppendLineLocked(path, "A");
    AppendLineLocked(path, "B");
    std::ofstream(path, std::ios::binary | std::ios::app) << "C\n";
    AppendLineLocked(path, "D");
    EXPECT_EQ(ReadFileBytes(path), "A\r\nB\r\nC\r\nD\r\n");
    std::filesystem::remove(path);
    WriteFileBytes(path, "E");
    AppendLineLocked(path, "F");
    EXPECT_EQ(ReadFileBytes(path), "E\r\nF\r\n");
}
