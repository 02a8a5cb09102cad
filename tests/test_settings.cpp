// The window's settings: where the file lives, the move of the legacy file,
// the load at start-up and the save.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fileio.h"
#include "support/window_fixture.h"

using testsupport::ReadFileBytes;
using testsupport::RemoveTree;
using testsupport::WindowTest;
using testsupport::WriteFileBytes;

namespace {

// The ready line is logged at every start-up; the other two report how the rename of the legacy
// file went, and the cases below compare whole logs against them.
const std::string kReady = ">>> Software vestrune listo.";
const std::string kMoved = "ℹ️ Archivo zuvel.ini detectado y renombrado a vestrune.ini";
const std::string kNotMoved = "⚠️ Se detectó zuvel.ini pero no se pudo renombrar.";

// Turn a line edit's text or a combo box's current text into std::string, so that EXPECT_EQ can
// compare them with plain literals.
std::string Text(const QLineEdit *e) { return e->text().toStdString(); }
std::string Text(const QComboBox *c) { return c->currentText().toStdString(); }

}  // namespace

// Each round builds a window from an empty program folder and an empty settings folder; only
// "legacy only" moves the file, and the folder cases show that a folder at either name stops the
// move.
TEST_F(WindowTest, StartUpMovesTheLegacyFileOnlyWhenNoSettingsFileExists) {
    const std::string legacyBytes = "[Sesion]\r\nIndicativo=ea1leg\r\nBanda=20m\r\n";
    const std::string settingsBytes = "[Sesion]\r\nIndicativo=EA1NEW\r\n";
    enum Entry { None, File, Folder };
    struct Case {
        const char *name;
        Entry legacy, settings;
        std::string log;            // between the empty first line and the end
        // Whether anything, file or folder, is still at the legacy name afterwards.
        bool legacyStays;
        // The callsign box's expected text: "ea1leg" in the legacy file comes back as "EA1LEG".
        const char *callsign;
    } cases[] = {
        {"legacy only", File, None, kMoved + "\n" + kReady + "\n", false, "EA1LEG"},
        {"both files", File, File, kReady + "\n", true, "EA1NEW"},
        {"neither", None, None, kReady + "\n", false, ""},
        {"legacy is a folder", Folder, None, kReady + "\n", true, ""},
        {"settings name taken by a folder", File, Folder, kNotMoved + "\n" + kReady + "\n", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are cleared in each round so that one case's files cannot reach the next.
        CleanExeFolder();
        RemoveTree(ConfigFolder());
        platform::ForceDirectories(ConfigFolder());
        const std::string legacy = ExeFolder() + "zuvel.ini";
        if (c.legacy == File) WriteFileBytes(legacy, legacyBytes);
        if (c.legacy == Folder) platform::ForceDirectories(legacy);
        if (c.settings == File) WriteFileBytes(ConfigPath(), settingsBytes);
        if (c.settings == Folder) platform::ForceDirectories(ConfigPath());

        auto f = MakeForm();
        // The log starts with an empty line; in "legacy only" the moved notice comes before the
        // ready line, so the move happens before the load.
        EXPECT_EQ(LogOf(*f), "\n" + c.log);
        EXPECT_EQ(Text(f->edIndicativo), c.callsign);
        // Checks both kinds of entry so that the folder cases count as staying.
        EXPECT_EQ(platform::FileExists(legacy) || platform::DirectoryExists(legacy), c.legacyStays);
        if (c.legacy == File && c.settings == None) {
            // Moved byte for byte, for the owner's eyes only, and loaded at once.
            EXPECT_EQ(ReadFileBytes(ConfigPath()), legacyBytes);
            struct stat st {};
            ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
            // Only the permission bits are compared: 0600 is read and write for the owner and
            // nothing for group or others.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(Text(f->ComboBox1), "20m");
            // Index 5 shows that "20m" selected an item of the band list rather than only setting
            // the box's text.
            EXPECT_EQ(f->ComboBox1->currentIndex(), 5);
        }
        // With a settings file already there, the legacy file keeps its bytes.
        if (c.legacy == File && c.settings == File) { EXPECT_EQ(ReadFileBytes(legacy), legacyBytes); }
        // No case opens a message box; the failed rename is reported only in the log.
        EXPECT_TRUE(dialogs_->Seen().empty());
    }
}

TEST_F(WindowTest, SettingsPathFollowsTheAppDataFolderAndIsRemadeEachTime) {
    auto f = MakeForm();
    EXPECT_EQ(TForm1TestAccess::GetConfigPath(*f), ConfigPath());

    // Folder deleted while the program runs: the next use makes it again.
    RemoveTree(ConfigFolder());
    // Asking for the path again after the folder was removed makes the folder anew, as the next
    // check shows.
    EXPECT_EQ(TForm1TestAccess::GetConfigPath(*f), ConfigPath());
    EXPECT_TRUE(platform::DirectoryExists(ConfigFolder()));

    // No application-data folder at all: the program's own folder stands in,
    // and the migration becomes a rename inside it.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    WriteFileBytes(ExeFolder() + "zuvel.ini", "[Sesion]\r\n");
    const std::string path = TForm1TestAccess::GetConfigPath(*f);
    // Called directly while neither variable is set; both are restored before any check, so a
    // failed expectation cannot leave later tests without HOME.
    TForm1TestAccess::MigrarSiExiste(*f);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tempDir_.c_str(), 1);
    EXPECT_EQ(path, ExeFolder() + "vestrune.ini");
    EXPECT_TRUE(platform::FileExists(ExeFolder() + "vestrune.ini"));
    EXPECT_FALSE(platform::FileExists(ExeFolder() + "zuvel.ini"));
    // A search rather than an equality, because the log also holds the start-up lines.
    EXPECT_NE(LogOf(*f).find(kMoved), std::string::npos);
}

// The file has a comment, section and key names in other case, blanks around a key and a value,
// quoted values and a second [Sesion]; the results show that the names match whatever their case,
// the first section wins, and blanks and quotes are removed.
TEST_F(WindowTest, LoadFillsTheFiveInputsAndLeavesTheFileAlone) {
    platform::ForceDirectories(ConfigFolder());
    const std::string bytes =
        "; mine\r\n[sesion]\r\n indicativo = ea1ñß \r\nPassword='p=;w'\r\nDiploma=\"A B\"\r\n"
        "Banda=23CM\r\nModo=ssb\r\n[Sesion]\r\nIndicativo=IGNORED\r\n";
    WriteFileBytes(ConfigPath(), bytes);
    struct stat before {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &before), 0);

    auto f = MakeForm();
    // The callsign is upper-cased beyond ASCII: ñ becomes Ñ and ß becomes the two letters SS.
    EXPECT_EQ(Text(f->edIndicativo), "EA1ÑSS");
    EXPECT_EQ(Text(f->edPassword), "p=;w");
    EXPECT_EQ(f->edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Text(f->edDiploma), "A B");
    EXPECT_EQ(Text(f->ComboBox1), "23CM");
    // "23CM" matches no item, so the box holds it as text with no index, while "ssb" selects item
    // 1.
    EXPECT_EQ(f->ComboBox1->currentIndex(), -1);
    EXPECT_EQ(Text(f->ComboBox2), "ssb");
    EXPECT_EQ(f->ComboBox2->currentIndex(), 1);
    EXPECT_EQ(LogOf(*f), "\n" + kReady + "\n");

    struct stat after {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &after), 0);
    EXPECT_EQ(ReadFileBytes(ConfigPath()), bytes);
    // Same bytes and the same modification time to the nanosecond, so start-up never wrote the
    // file, not even with equal content.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(WindowTest, LongSavedValuesComeBackWholeAndAreSavedUnchanged) {
    // Longer than the toolkit's default input limit of 32767 characters.
    const std::string call(40000, 'C'), pass(40000, 'p'), award(40000, 'd'), band(40000, 'b'), mode(40000, 'm');
    const std::string bytes = "[Sesion]\r\nIndicativo=" + call + "\r\nPassword=" + pass + "\r\nDiploma=" + award +
                              "\r\nBanda=" + band + "\r\nModo=" + mode + "\r\n";
    platform::ForceDirectories(ConfigFolder());
    WriteFileBytes(ConfigPath(), bytes);

    auto f = MakeForm();
    // Only sizes are compared, so that a failure does not print 40000 characters.
    EXPECT_EQ(Text(f->edIndicativo).size(), call.size());
    EXPECT_EQ(Text(f->edPassword).size(), pass.size());
    EXPECT_EQ(Text(f->edDiploma).size(), award.size());
    EXPECT_EQ(Text(f->ComboBox1).size(), band.size());
    EXPECT_EQ(Text(f->ComboBox2).size(), mode.size());
    // Saving right after loading must give back the very same bytes, showing that no value was cut
    // at the input limit.
    TForm1TestAccess::GuardarConfiguracion(*f);
    EXPECT_TRUE(ReadFileBytes(ConfigPath()) == bytes) << "a saved value changed";
}

TEST_F(WindowTest, SaveWritesTheFiveKeysTrimmedWhereDueAndLogsTheFileName) {
    auto f = MakeForm();
    f->edIndicativo->setText(" ea1abc ");
    f->edPassword->setText("\tsecreto\u00a0 ");
    f->edDiploma->setText("");
    f->ComboBox1->setEditText(" 20M ");
    f->ComboBox2->setEditText("FT8 ");

    TForm1TestAccess::GuardarConfiguracion(*f);
    // Six rewrites leave every value trimmed (the no-break space is no blank).
    EXPECT_EQ(ReadFileBytes(ConfigPath()),
              "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=secreto\u00a0\r\nDiploma=\r\nBanda=20M\r\nModo=FT8\r\n");
    // The log names only the file, not its folder.
    EXPECT_EQ(LogOf(*f), "\n" + kReady + "\n💾 Configuración guardada en: vestrune.ini\n");
    // The password file is the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
    // 0777 leaves out the special bits, which the earlier check kept with 07777.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The boxes keep their blanks.
    EXPECT_EQ(Text(f->edIndicativo), " EA1ABC ");
    EXPECT_EQ(Text(f->ComboBox1), " 20M ");
    EXPECT_TRUE(dialogs_->Seen().empty());

    // A second save with other sections present keeps them.
    WriteFileBytes(ConfigPath(), "[Otra]\r\nk=v\r\n[Sesion]\r\nModo=CW\r\nExtra=1\r\n");
    TForm1TestAccess::GuardarConfiguracion(*f);
    // [Otra] stays first and gains an empty line before [Sesion]; Modo is changed where it stood,
    // Extra is kept, and the other four keys are added at the end in save order.
    EXPECT_EQ(ReadFileBytes(ConfigPath()),
              "[Otra]\r\nk=v\r\n\r\n[Sesion]\r\nModo=FT8\r\nExtra=1\r\nIndicativo=EA1ABC\r\n"
              "Password=secreto\u00a0\r\nDiploma=\r\nBanda=20M\r\n");
}

TEST_F(WindowTest, SaveFailureShowsTheMessageBoxLogsNothingAndKeepsTheFile) {
    auto f = MakeForm();
    f->edIndicativo->setText("EA1ABC");
    const std::string log = LogOf(*f);

    // The settings file held by another writer cannot be opened; held by a
    // reader, it cannot be created anew for writing.
    const struct {
        int lock;
        const char *message;
    } holders[] = {{LOCK_EX, "Unable to open file \""}, {LOCK_SH, "Unable to create file \""}};
    WriteFileBytes(ConfigPath(), "[Sesion]\r\nIndicativo=OLD\r\n");
    for (size_t i = 0; i < std::size(holders); ++i) {
        SCOPED_TRACE(holders[i].message);
        {
            // The holder's scope ends before the checks, so the file is free again when it is read
            // back.
            testsupport::HeldLock holder(ConfigPath(), holders[i].lock);
            TForm1TestAccess::GuardarConfiguracion(*f);
        }
        // One more message box for each failed save.
        ASSERT_EQ(dialogs_->Seen().size(), i + 1);
        // rfind from position 0 is a prefix test; the text after the last ": " is the system's
        // error text, which is not fixed here.
        EXPECT_EQ(dialogs_->Seen()[i].text.rfind(
                      "Error al escribir archivo: " + std::string(holders[i].message) + ConfigPath() + "\": ", 0),
                  0u)
            << dialogs_->Seen()[i].text;
        EXPECT_EQ(ReadFileBytes(ConfigPath()), "[Sesion]\r\nIndicativo=OLD\r\n");
    }

    // The settings folder cannot be made: a file stands in its place.
    {
        RemoveTree(ConfigFolder());
        // ConfigFolder ends in a separator, so dropping its last character gives the folder's own
        // name: "a/b/" becomes "a/b", where a plain file now stops the folder from being made.
        const std::string folder = ConfigFolder().substr(0, ConfigFolder().size() - 1);
        WriteFileBytes(folder, "not a folder");
        TForm1TestAccess::GuardarConfiguracion(*f);
        ASSERT_EQ(dialogs_->Seen().size(), 3u);
        // Here the whole text is compared: this error has no system text after the quoted name.
        EXPECT_EQ(dialogs_->Seen()[2].text,
                  "Error al escribir archivo: Could not create directory \"" + ConfigFolder() + "\"");
        EXPECT_EQ(ReadFileBytes(folder), "not a folder");
    }
    // None of the three failures wrote to the log, and the callsign box keeps its text.
    EXPECT_EQ(LogOf(*f), log);
    EXPECT_EQ(Text(f->edIndicativo), "EA1ABC");
}
