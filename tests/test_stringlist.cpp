/*
 * Tests appending records to a pending-records file with AppendLineLocked and reading such files
 * back with TStringList. The table test fixes the bytes an append leaves for each kind of earlier
 * file: line breaks become CR LF, byte order and marks are kept, and a record for a UTF-16 file is
 * converted from UTF-8. The other tests show that LoadFromFile remembers the encoding and mark it
 * found, that a failed append leaves earlier records as they were, and that two processes
 * appending at once lose and reorder nothing.
 */
#include "platform/stringlist.h"

#include "platform/exceptions.h"
#include "platform/fileio.h"

#include "support/files_fixture.h"

#include <optional>

using namespace platform;
using filetest::InChild;
using filetest::ScratchDir;
using filetest::U16;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

// Takes an explicit length so that embedded NUL bytes survive, which a plain C string would cut
// off.
std::string S(const char *bytes, size_t n) { return std::string(bytes, n); }

// The marks at the start of a UTF-16 little-endian, UTF-16 big-endian and UTF-8 file, which the
// cases below expect to be detected and kept.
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
    // The CR LF and lone LF cases show that the breaks already in the file are rewritten by the
    // append that follows them, not by the one that wrote them: "R1\nR2" stays as given until "S"
    // is appended.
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
    // A new ScratchDir for each case, so that no case sees the file left by the one before.
    for (const auto &c : cases) {
        ScratchDir dir;
        const std::string path = dir / "pendientes.adi";
        if (c.before) WriteFileBytes(path, *c.before);
        for (const auto &r : c.records) AppendLineLocked(path, r);
        EXPECT_EQ(ReadFileBytes(path), c.after) << c.what;
    }
}

TEST(PendingAppend, LoadRemembersEncodingAndSplitsLines) {
    ScratchDir dir;
    WriteFileBytes(dir / "f", kBE + U16("x\r\n\r\ny", true));
    TStringList list;
    list.LoadFromFile(dir / "f");
    // The empty middle line is kept as its own entry, and no empty entry follows the last "y".
    EXPECT_EQ(list.Lines, (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(list.Encoding, TextEncoding::Utf16BE);
    EXPECT_TRUE(list.WriteBOM);

    // A file that only looks like UTF-16 without a mark is taken as bytes.
    WriteFileBytes(dir / "g", U16("x\n", false));
    list.LoadFromFile(dir / "g");
    // Without a mark the bytes are not decoded: "x\0\n\0" splits at the LF into "x\0" and "\0".
    EXPECT_EQ(list.Lines, (std::vector<std::string>{S("x\0", 2), S("\0", 1)}));
    EXPECT_EQ(list.Encoding, TextEncoding::Utf8);
    EXPECT_FALSE(list.WriteBOM);
}

TEST(PendingAppend, FailuresLeaveTheFileUnchanged) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    // Returns the exception's message, or "no error" if the append succeeded, so that each failure
    // can be compared as one string.
    auto append = [&](const std::string &p) {
        try {
            AppendLineLocked(p, "NEW");
        } catch (const Exception &e) {
            return e.Message();
        }
        return std::string("no error");
    };

    // A folder in the file's place counts as no file, then cannot be replaced.
    std::filesystem::create_directory(dir / "folder.adi");
    // The message ends with the system's error text for the folder in the file's place.
    EXPECT_EQ(append(dir / "folder.adi"), "Unable to create file \"" + (dir / "folder.adi") + "\": Is a directory");
    EXPECT_TRUE(DirectoryExists(dir / "folder.adi"));

    // Another program is writing the file.
    WriteFileBytes(path, "OLD1\r\nOLD2\r\n");
    {
        testsupport::HeldLock writer(path, LOCK_EX);
        // The append fails at once with the error of a lock it could not take, instead of waiting
        // for the writer to let go.
        EXPECT_EQ(append(path), "Unable to open file \"" + path + "\": Resource temporarily unavailable");
    }
    EXPECT_EQ(ReadFileBytes(path), "OLD1\r\nOLD2\r\n");

    // The disk fills up midway, reported or fatal: the earlier records stay.
    const std::string record(5000, 'q');
    // The two child runs differ only in their last argument: in the first the short write comes
    // back as an exception, in the second the child is ended by SIGXFSZ; the file has the same
    // bytes after either.
    EXPECT_EQ(InChild([&] { AppendLineLocked(path, record); return std::string("stored"); }, 2000),
              "exception: Stream write error");
    EXPECT_EQ(ReadFileBytes(path), "OLD1\r\nOLD2\r\n");
    EXPECT_EQ(InChild([&] { AppendLineLocked(path, record); return std::string("stored"); }, 2000, false),
              "signal " + std::to_string(SIGXFSZ));
    EXPECT_EQ(ReadFileBytes(path), "OLD1\r\nOLD2\r\n");
}

TEST(PendingAppend, TwoProgramsAppendingLoseNoRecord) {
    ScratchDir dir;
    const std::string path = dir / "pendientes.adi";
    constexpr int kEach = 40;
    // Both copies run at the same time, each in a process of its own.
    auto start = [&](char who) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                // Each child tags its records with its own letter and a counter, so that the order
                // within each writer can be checked afterwards.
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

    TStringList list;
    list.LoadFromFile(path);
    // 40 records from each of the two children, so 80 lines.
    ASSERT_EQ(list.Count(), 2u * kEach);
    int nextA = 0, nextB = 0;
    for (const auto &line : list.Lines) {
        // Records from the two writers may interleave, but each writer's counters must come back
        // as 0, 1, 2 and so on without a gap.
        int &next = line[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(line.substr(1), std::to_string(next)) << "records out of order or lost";
        ++next;
    }
}
