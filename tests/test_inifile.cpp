/*
 * Checks TIniFile against the exact bytes on disk. Each test writes a file into a fresh ScratchDir
 * and builds a TIniFile on it, which loads the file when constructed. It then calls ReadString,
 * WriteString or UpdateFile and compares the file's bytes afterwards. WriteString saves at once
 * without UpdateFile, and the saves shown write CRLF breaks and a blank line between sections,
 * leaving mode 0600. Errors surface as the platform's file exceptions carrying the system's
 * message, and the failed saves leave the old bytes in place.
 */
#include "platform/inifile.h"

#include "platform/exceptions.h"
#include "platform/fileio.h"

#include "support/files_fixture.h"

#include <optional>
#include <sys/stat.h>

using namespace platform;
using filetest::InChild;
using filetest::Mode;
using filetest::ScratchDir;
using filetest::U16;
using testsupport::MessageOf;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

// No case's file holds this text, so an expected kDef means ReadString found no matching section
// and key.
const std::string kDef = "<default>";

struct Read {
    std::string section, key, want;
};

// Puts the byte-order mark for the chosen order in front of U16's bytes, the way a marked UTF-16
// settings file begins.
std::string U16File(const std::string &text, bool bigEndian) {
    return (bigEndian ? "\xFE\xFF" : "\xFF\xFE") + U16(text, bigEndian);
}

}  // namespace

// Each case: the file's bytes, values read from it, and the bytes of a
// rewrite that changes nothing.
TEST(IniFile, ReadsAndRewritesTexts) {
    struct Case {
        const char *what;
        std::string before;
        std::vector<Read> reads;
        std::string after;
    };
    // Section and key names fold only ASCII case, and the first of duplicate keys wins. Lines
    // before the first header survive only when the file opens with a ';' comment. A line without
    // '=' keeps its place and is rewritten as '=' plus the line, under an empty key that no lookup
    // finds. Around keys and values, blanks and control bytes below the space are trimmed, but
    // 0x7F and non-ASCII blanks stay. One pair of matching outer quotes is stripped only when
    // reading.
    const Case cases[] = {
        {"comment block keeps the lines before the first header",
         ";saved\r\nstray=1\r\n;more\r\n[Sesion]\r\nIndicativo=EA1ABC\r\n",
         {{"Sesion", "Indicativo", "EA1ABC"}, {"Sesion", "stray", kDef}, {";saved", "stray", kDef}},
         ";saved\r\nstray=1\r\n;more\r\n[Sesion]\r\nIndicativo=EA1ABC\r\n"},
        {"keys before the first header without a comment are dropped",
         "stray=1\r\n[Sesion]\r\nModo=CW\r\n", {{"Sesion", "Modo", "CW"}}, "[Sesion]\r\nModo=CW\r\n"},
        {"duplicates kept, first wins, ASCII-only folding",
         "[SESION]\nindicativo=ea1abc\nINDICATIVO=two\n\n\n[Sesion]\nIndicativo=three\n[\xC3\xB1]\na=1\n",
         {{"Sesion", "Indicativo", "ea1abc"}, {"\xC3\x91", "a", kDef}, {"\xC3\xB1", "A", "1"}},
         "[SESION]\r\nindicativo=ea1abc\r\nINDICATIVO=two\r\n\r\n[Sesion]\r\nIndicativo=three\r\n\r\n"
         "[\xC3\xB1]\r\na=1\r\n"},
        {"one pair of matching outer quotes goes on reading",
         "[S]\nq1=\"a b\"\nq2='x'\nq3=\"\"\nq4=\"\nq5=\"x'\nq6=\" a \"\nq7=''x''\n",
         {{"S", "q1", "a b"}, {"S", "q2", "x"}, {"S", "q3", ""}, {"S", "q4", "\""}, {"S", "q5", "\"x'"},
          {"S", "q6", " a "}, {"S", "q7", "'x'"}},
         "[S]\r\nq1=\"a b\"\r\nq2='x'\r\nq3=\"\"\r\nq4=\"\r\nq5=\"x'\r\nq6=\" a \"\r\nq7=''x''\r\n"},
        {"blanks and control bytes around lines, keys and values",
         "  [S]\t\n \x01 Key \t=  val ue = ; x \x7f\t \n empty = \n",
         {{"S", "key", "val ue = ; x \x7f"}, {"S", "Empty", ""}},
         "[S]\r\nKey=val ue = ; x \x7f\r\nempty=\r\n"},
        {"non-ASCII blanks stay", "[S]\na=\xC2\xA0v\xC2\xA0\n", {{"S", "a", "\xC2\xA0v\xC2\xA0"}},
         "[S]\r\na=\xC2\xA0v\xC2\xA0\r\n"},
        {"lone word, comment, lone bracket and empty key inside a section",
         "[S]\nword\n;note\n[\n=v\n", {{"S", "word", kDef}, {"S", ";note", kDef}, {"S", "", kDef}},
         "[S]\r\n=word\r\n;note\r\n=[\r\n=v\r\n"},
        {"header with blanks inside names another section", "[ Sesion ]\r\nModo=CW\r\n",
         {{"Sesion", "Modo", kDef}, {" Sesion ", "Modo", "CW"}}, "[ Sesion ]\r\nModo=CW\r\n"},
        {"empty section name finds nothing", "[]\na=1\n", {{"", "a", kDef}}, "[]\r\na=1\r\n"},
        {"CR-only breaks", "[S]\ra=1\rb=2", {{"S", "b", "2"}}, "[S]\r\na=1\r\nb=2\r\n"},
        {"LF-only breaks", "[S]\na=1\nb=2\n", {{"S", "a", "1"}}, "[S]\r\na=1\r\nb=2\r\n"},
        {"invalid UTF-8 and NUL bytes kept", std::string("[S]\na=\xFF\0z\n", 10), {{"S", "a", std::string("\xFF\0z", 3)}},
         std::string("[S]\r\na=\xFF\0z\r\n", 12)},
        {"UTF-8 mark kept", "\xEF\xBB\xBF[S]\na=\xC3\xB1\n", {{"S", "a", "\xC3\xB1"}},
         "\xEF\xBB\xBF[S]\r\na=\xC3\xB1\r\n"},
        {"UTF-16 LE with mark", U16File("[S]\na=\xC3\xA9\n", false), {{"S", "a", "\xC3\xA9"}},
         U16File("[S]\r\na=\xC3\xA9\r\n", false)},
        {"UTF-16 BE with mark", U16File("[S]\ra=1", true), {{"S", "a", "1"}}, U16File("[S]\r\na=1\r\n", true)},
        {"UTF-16 without mark reads nothing", U16("[S]\r\na=1\r\n", false), {{"S", "a", kDef}},
         std::string("[\0S\0]\r\na=1\r\n", 12)},
        {"empty file", "", {{"S", "a", kDef}}, ""},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        const std::string path = dir / "vestrune.ini";
        WriteFileBytes(path, c.before);
        TIniFile ini(path);
        for (const auto &r : c.reads) EXPECT_EQ(ini.ReadString(r.section, r.key, kDef), r.want) << c.what;
        // UpdateFile writes the loaded contents back even though nothing changed, which shows what
        // a plain rewrite keeps.
        ini.UpdateFile();
        EXPECT_EQ(ReadFileBytes(path), c.after) << c.what;
    }
}

TEST(IniFile, SavingTheFiveSettings) {
    ScratchDir dir;
    const std::string path = dir / "cfg/vestrune/vestrune.ini";  // folders made on the way
    // With umask 0 nothing masks the creation mode, so the 0600 checked at the end must come from
    // TIniFile itself.
    const mode_t oldMask = ::umask(0);
    {
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Sesion", "Indicativo", kDef), kDef);
        ini.WriteString("Sesion", "Indicativo", "EA1ABC");
        ini.WriteString("Sesion", "Password", "\"p=w;q\"");
        ini.WriteString("Sesion", "Diploma", "");
        ini.WriteString("Sesion", "Banda", " 20M ");
        // The first WriteString created the file with its header, and each call saves. Values go
        // out exactly as passed, outer blanks and quotes included.
        EXPECT_EQ(ReadFileBytes(path), "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=\"p=w;q\"\r\nDiploma=\r\nBanda= 20M \r\n");
        ini.WriteString("Sesion", "Modo", "\tCW ");
        // Saving Modo rewrote the whole file from what was loaded. Banda, written earlier with
        // blanks, now comes back trimmed, while the new value goes out as passed.
        EXPECT_EQ(ReadFileBytes(path),
                  "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=\"p=w;q\"\r\nDiploma=\r\nBanda=20M\r\nModo=\tCW \r\n");
        ini.UpdateFile();
        // Reading strips the outer quotes, which the file keeps.
        EXPECT_EQ(ini.ReadString("Sesion", "Password", kDef), "p=w;q");
    }
    ::umask(oldMask);
    EXPECT_EQ(ReadFileBytes(path), "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=\"p=w;q\"\r\nDiploma=\r\nBanda=20M\r\nModo=CW\r\n");
    // The password is in there: the file is the owner's alone.
    EXPECT_EQ(Mode(path), 0600u);
}

TEST(IniFile, WritingKeepsWhatItDidNotWrite) {
    ScratchDir dir;
    const std::string path = dir / "vestrune.ini";
    WriteFileBytes(path, "\xEF\xBB\xBF;top\n[Other]\nx=1\n[SESION]\n;note\nindicativo=old\nindicativo=dup\n[Later]\ny=2\n");
    ::chmod(path.c_str(), 0644);  // made by hand: readable by all
    TIniFile ini(path);
    ini.WriteString("Sesion", "Indicativo", "NEW");  // in place, stored key kept
    ini.WriteString("sesion", "Modo", "SSB");        // appended at the end of that section
    ini.WriteString("Nueva", "k", "v");              // new section at the end
    // Only the first of the duplicate indicativo lines changes. The mark, the comments and the
    // other sections stay, and a blank line now separates each section. The mode narrows from 0644
    // to 0600.
    EXPECT_EQ(ReadFileBytes(path),
              "\xEF\xBB\xBF;top\r\n[Other]\r\nx=1\r\n\r\n[SESION]\r\n;note\r\nindicativo=NEW\r\nindicativo=dup\r\n"
              "Modo=SSB\r\n\r\n[Later]\r\ny=2\r\n\r\n[Nueva]\r\nk=v\r\n");
    EXPECT_EQ(Mode(path), 0600u);  // it holds the password

    // A section name with blanks never matches "Sesion": a new one is added.
    WriteFileBytes(path, "[ Sesion ]\r\nModo=CW\r\n");
    TIniFile blanks(path);
    blanks.WriteString("Sesion", "Modo", "FM");
    EXPECT_EQ(ReadFileBytes(path), "[ Sesion ]\r\nModo=CW\r\n\r\n[Sesion]\r\nModo=FM\r\n");

    // UTF-16 stays UTF-16 with its mark.
    WriteFileBytes(path, U16File("[Sesion]\r\n", true));
    TIniFile wide(path);
    wide.WriteString("Sesion", "Indicativo", "E\xC3\x91");
    // The value, passed as UTF-8, is stored as big-endian UTF-16 behind the same mark.
    EXPECT_EQ(ReadFileBytes(path), U16File("[Sesion]\r\nIndicativo=E\xC3\x91\r\n", true));
}

TEST(IniFile, FailuresReportAndLeaveTheFileUnchanged) {
    ScratchDir dir;
    const std::string path = dir / "vestrune.ini";
    const std::string old = "[Sesion]\r\nModo=CW\r\n";
    WriteFileBytes(path, old);

    // Missing file or a folder in its place: an empty object, no error.
    EXPECT_EQ(TIniFile(dir / "absent.ini").ReadString("Sesion", "Modo", kDef), kDef);
    std::filesystem::create_directory(dir / "folder.ini");
    TIniFile folder(dir / "folder.ini");
    // A folder in the file's place reads as empty, but saving over it throws EFCreateError with
    // the system's message for that path.
    EXPECT_EQ(MessageOf<EFCreateError>([&] { folder.WriteString("Sesion", "Modo", "FM"); }),
              "Unable to create file \"" + (dir / "folder.ini") + "\": Is a directory");

    {
        testsupport::HeldLock writer(path, LOCK_EX);  // another program writing it
        // While another program holds an exclusive lock, construction throws EFOpenError with the
        // EAGAIN text instead of waiting for the lock.
        EXPECT_EQ(MessageOf<EFOpenError>([&] { TIniFile ini(path); }),
                  "Unable to open file \"" + path + "\": Resource temporarily unavailable");
    }
    TIniFile ini(path);
    {
        testsupport::HeldLock reader(path, LOCK_SH);  // another program reading it
        // A shared lock also blocks a save: WriteString throws, and the check below shows the old
        // bytes untouched.
        EXPECT_EQ(MessageOf<EFCreateError>([&] { ini.WriteString("Sesion", "Modo", "FM"); }),
                  "Unable to create file \"" + path + "\": Resource temporarily unavailable");
    }
    EXPECT_EQ(ReadFileBytes(path), old);

    // A regular file stands where a parent folder should be.
    WriteFileBytes(dir / "plain", "x");
    TIniFile nested(dir / "plain/sub/vestrune.ini");
    // Constructing under a missing parent still gives an empty object; only the save, which
    // creates folders first, fails on the blocked path.
    EXPECT_EQ(MessageOf<EInOutError>([&] { nested.UpdateFile(); }),
              "Could not create directory \"" + (dir / "plain/sub/") + "\"");

    // The disk takes fewer bytes than were written.
    EXPECT_EQ(InChild(
                  [&] {
                      TIniFile child(path);
                      child.WriteString("Sesion", "Modo", std::string(4000, 'x'));
                      return std::string("written");
                  },
                  1000),
              "exception: Stream write error");
    // The child's 4000-byte save ran short and threw "Stream write error", yet the file still
    // holds its old bytes, so the short save neither truncated nor replaced it.
    EXPECT_EQ(ReadFileBytes(path), old);
}

// A save keeps the settings file as the user set it up, and the password
// for the owner's eyes only wherever the owner writes it.
TEST(IniFile, SavesWhereAPlainWriterWould) {
    ScratchDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string want = "[Sesion]\r\nModo=FM\r\n";
    auto save = [](const std::string &path) {
        TIniFile ini(path);
        ini.WriteString("Sesion", "Modo", "FM");
    };

    // Through a link, also a dangling one; a hard-linked file.
    std::filesystem::create_directory(dir / "real");
    WriteFileBytes(dir / "real/kept.ini", "[Sesion]\r\nModo=CW\r\n");
    std::filesystem::create_symlink("real/kept.ini", dir / "link.ini");
    std::filesystem::create_symlink("real/made.ini", dir / "dangling.ini");
    std::filesystem::create_hard_link(dir / "real/kept.ini", dir / "hard.ini");
    // A save through a link writes the link's target and leaves the link a link. A dangling link
    // gets its target created, with mode 0600.
    save(dir / "link.ini");
    save(dir / "dangling.ini");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.ini"));
    // The hard link shows the new bytes, so the save updated the existing file rather than putting
    // a new file in its place.
    EXPECT_EQ(ReadFileBytes(dir / "hard.ini"), want);
    EXPECT_EQ(ReadFileBytes(dir / "real/made.ini"), want);
    EXPECT_EQ(Mode(dir / "real/made.ini"), 0600u);
    // No temporary or backup file is left at the folder's top level.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dangling.ini", "hard.ini", "link.ini", "real"}));

    if (::geteuid() != 0) GTEST_SKIP() << "the operator's file in a folder they may not write is made by root";
    // The operator's own file in a folder they may not write.
    WriteFileBytes(dir / "own.ini", "[Sesion]\nModo=CW\n");
    ASSERT_EQ(::chown((dir / "own.ini").c_str(), filetest::kNobody, filetest::kNobody), 0);
    ::chmod((dir / "own.ini").c_str(), 0644);
    // As nobody, who owns the file but may not create files in the 0755 folder, the save still
    // succeeds by writing the file itself, and it narrows the mode to 0600.
    EXPECT_EQ(filetest::AsNobody([&] {
                  save(dir / "own.ini");
                  return ReadFileBytes(dir / "own.ini");
              }),
              want);
    EXPECT_EQ(Mode(dir / "own.ini"), 0600u);
    // Saved by root, in a folder root may write: still the operator's file.
    WriteFileBytes(dir / "own.ini", "[Sesion]\nModo=CW\n");
    save(dir / "own.ini");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "own.ini").c_str(), &st), 0);
    // Root's save leaves nobody as the owner, so the operator can still write the file afterwards.
    EXPECT_EQ(st.st_uid, filetest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(dir / "own.ini"), want);
}
