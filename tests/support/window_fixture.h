// Helpers for driving the real window headless: access to its private
// steps, an answerer for modal dialogs, and a test fixture that gives every
// test its own settings folder and a clean program folder.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_helpers.h"
#include "unit1.h"

// The window's private steps, for tests that call one of them alone.
struct TForm1TestAccess {
    static std::string GetConfigPath(TForm1 &f) { return f.GetConfigPath(); }
    static void CambiarEstadoUI(TForm1 &f, bool c) { f.CambiarEstadoUI(c); }
    static void GuardarConfiguracion(TForm1 &f) { f.GuardarConfiguracion(); }
    static void MigrarSiExiste(TForm1 &f) { f.MigrarSiExiste(); }
    static bool EsADIFValido(TForm1 &f, const std::string &d) { return f.EsADIFValido(d); }
    static void EnviarQSOaAPI(TForm1 &f, const std::string &d) { f.EnviarQSOaAPI(d); }
    static void ActualizarLog(TForm1 &f, const std::string &d) {
        f.FUltimosDatos = d;
        f.ActualizarLog();
    }
    static void GuardarEnLocal(TForm1 &f, const std::string &d) { f.GuardarEnLocal(d); }
    static const std::string &UltimosDatos(const TForm1 &f) { return f.FUltimosDatos; }
};

namespace testsupport {

// One modal message box as the answerer saw it.
struct SeenDialog {
    std::string title;
    std::string text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<std::string> buttons;  // captions without '&'
    std::string defaultButton;
    std::string pressed;
};

// Watches for modal message boxes while any event loop of the main thread
// runs, records each one and presses a button: the next queued answer, else
// "OK".
class ModalAnswerer : public QObject {
public:
    ModalAnswerer();
    ~ModalAnswerer() override;

    void Queue(std::string button) { answers_.push_back(std::move(button)); }
    // Polled before each answer; the dialog stays open until it returns true.
    std::function<bool()> readyToAnswer;
    // Called with each dialog before its button is pressed.
    std::function<void(const SeenDialog &)> onSeen;

    const std::vector<SeenDialog> &Seen() const { return seen_; }
    std::vector<std::string> Texts() const;

private:
    void Poll();

    QTimer timer_;
    std::deque<std::string> answers_;
    std::vector<SeenDialog> seen_;
};

void RemoveTree(const std::string &path);

// The test program's scratch folder (under $TMPDIR, else /tmp), which holds
// every test's settings folder and Qt's runtime folder. The first process
// makes it and removes it when its tests end; child runs (RunSelf) work in
// their parent's, so a child that ends at once (_Exit) leaves nothing behind.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    static std::string Path();

private:
    bool own_ = false;
};

// Runs this test program again with only `testName` (disabled tests
// included), the extra environment entries set and VESTRUNE_WINDOW_CHILD
// naming the scratch folder. Returns the wait status; stdout of the child
// goes to `out`.
int RunSelf(const std::string &testName, const std::map<std::string, std::string> &env, std::string *out);
bool InChildRun();

// Runs the event loop until `done` holds or `timeoutMs` passes.
bool WaitFor(const std::function<bool()> &done, int timeoutMs = 10000);

// Fixture: a fresh XDG_CONFIG_HOME per test, in the scratch folder; the program folder (this
// test program's own folder) cleared of the legacy, pending and lock files
// before and after.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window against `serviceUrl` (by default RefusingUrl(), so a stray
    // request fails fast).
    std::unique_ptr<TForm1> MakeForm(const std::string &serviceUrl = RefusingUrl());
    // An https address on a loopback port of this test program's own that
    // nothing listens on: every connection to it is refused.
    static std::string RefusingUrl();

    std::string ConfigFolder() const;  // ends with '/'
    std::string ConfigPath() const { return ConfigFolder() + "vestrune.ini"; }
    static std::string ExeFolder();     // ends with '/'
    static std::string LogOf(const TForm1 &f);
    static void CleanExeFolder();

    std::string tempDir_;
    std::unique_ptr<ModalAnswerer> dialogs_;
};

}  // namespace testsupport
