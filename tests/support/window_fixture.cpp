/*
 * Supports window tests that run in one process. A polling timer answers modal message boxes. One
 * scratch folder per program run holds each test's settings folder and Qt's runtime folder, and
 * WindowTest gives each test a fresh XDG_CONFIG_HOME inside it. RunSelf starts the test binary
 * again for a single test and passes the scratch path in an environment variable, so the child's
 * ScratchFolder reuses the parent's folder. A ScratchFolder must exist before SetUp or RunSelf
 * reads the shared path. WaitFor pumps the event loop, which lets the answerer's timer fire while
 * a test waits.
 */
#include "support/window_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/fileio.h"

// RunSelf builds the child's environment from this list, filtered.
extern char **environ;

namespace testsupport {

namespace {

// Strips every '&', so a caption such as "&Yes" compares equal to a queued "Yes".
std::string WithoutAmpersand(const QString &s) {
    QString t = s;
    t.remove(QLatin1Char('&'));
    return t.toStdString();
}

}  // namespace

ModalAnswerer::ModalAnswerer() {
    // The timer only fires while an event loop of the main thread runs, such as a dialog's own
    // modal loop or WaitFor, so polling every 5 ms catches a box almost as soon as it opens.
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

std::vector<std::string> ModalAnswerer::Texts() const {
    std::vector<std::string> t;
    for (const auto &d : seen_) t.push_back(d.text);
    return t;
}

void ModalAnswerer::Poll() {
    // Only a visible QMessageBox counts; any other modal widget, or none, leaves the poll idle.
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // The gate comes before anything is recorded or an answer is taken, so a dialog held open is
    // recorded once, on the poll that answers it.
    if (readyToAnswer && !readyToAnswer()) return;
    SeenDialog d;
    d.title = box->windowTitle().toStdString();
    d.text = box->text().toStdString();
    d.icon = box->icon();
    for (QAbstractButton *b : box->buttons()) d.buttons.push_back(WithoutAmpersand(b->text()));
    if (box->defaultButton()) d.defaultButton = WithoutAmpersand(box->defaultButton()->text());
    // Each dialog takes at most one queued answer, in queue order; with the queue empty the answer
    // is "OK".
    d.pressed = answers_.empty() ? std::string("OK") : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    // onSeen runs before the click, while the box is still open.
    if (onSeen) onSeen(d);
    seen_.push_back(d);
    for (QAbstractButton *b : box->buttons()) {
        // The first button whose stripped caption equals the answer is clicked, and the return
        // skips the failure below.
        if (WithoutAmpersand(b->text()) == d.pressed) {
            b->click();
            return;
        }
    }
    // An answer with no matching button fails the test, and rejecting the box ends its modal loop
    // so the test does not stall.
    ADD_FAILURE() << "no button \"" << d.pressed << "\" on dialog \"" << d.text << "\"";
    box->reject();
}

void RemoveTree(const std::string &path) {
    std::error_code ec;
    // The error_code overload means a missing or unremovable path does not throw; the error is
    // dropped.
    std::filesystem::remove_all(path, ec);
}

namespace {

// RunSelf sets this in the child's environment to the parent's scratch path; its presence alone
// marks a child run.
constexpr const char *kChildVariable = "VESTRUNE_WINDOW_CHILD";

std::string &ScratchPath() {
    // Shared by the constructor, the destructor and the static Path(); empty until a ScratchFolder
    // is built.
    static std::string path;
    return path;
}

}  // namespace

ScratchFolder::ScratchFolder() {
    // A child adopts its parent's folder and leaves own_ false, so only the parent removes it.
    if (const char *parent = std::getenv(kChildVariable)) {
        ScratchPath() = parent;
        return;
    }
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/vestrune-window-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the real folder name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder in " + tmpl);
    ScratchPath() = tmpl;
    own_ = true;
    // Qt's runtime folder, which it would otherwise make as /tmp/runtime-<user>.
    const std::string runtime = tmpl + "/runtime";
    platform::ForceDirectories(runtime);
    // Owner-only access, the mode the XDG runtime folder rules require.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

ScratchFolder::~ScratchFolder() {
    if (own_) RemoveTree(ScratchPath());
}

std::string ScratchFolder::Path() { return ScratchPath(); }

bool InChildRun() { return std::getenv(kChildVariable) != nullptr; }

int RunSelf(const std::string &testName, const std::map<std::string, std::string> &env, std::string *out) {
    std::vector<std::string> envStrings;
    // Copies the inherited environment but drops any name the caller sets and any inherited child
    // marker, so each name appears once; for example, passing LANG in env replaces the inherited
    // LANG.
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        // An entry without '=' makes find return npos, so the whole entry counts as the name.
        const std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name) && name != kChildVariable) envStrings.push_back(entry);
    }
    for (const auto &[k, v] : env) envStrings.push_back(k + "=" + v);
    // The marker goes last and carries this process's scratch path, which the child's
    // ScratchFolder adopts.
    envStrings.push_back(std::string(kChildVariable) + "=" + ScratchFolder::Path());
    std::vector<char *> envp;
    // envp points into envStrings, so envStrings must stay untouched until posix_spawn returns.
    for (auto &s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The running binary is found through Linux's /proc.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + testName;
    // Child halves are disabled tests, so that a normal run leaves them out.
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), alsoDisabled.data(), nullptr};

    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only stdout is redirected; the child's stderr stays this process's stderr.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that read sees end of file once the child's copy closes.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    // Draining the pipe to end of file before waitpid keeps a child that fills the pipe from
    // blocking for ever.
    std::string collected;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = collected;
    // The raw wait status, to be decoded with the wait macros; -1 means the pipe or the spawn
    // failed.
    return status;
}

// Checks done before each timeout test, then runs the event loop for up to 10 ms and sleeps 2 ms,
// so the real wait can overshoot timeoutMs by about one round.
bool WaitFor(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void WindowTest::SetUp() {
    std::string tmpl = ScratchFolder::Path() + "/test-XXXXXX";
    // A failed ASSERT here skips the test body; tempDir_ then stays empty.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
    tempDir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", tempDir_.c_str(), 1);
    // Cleared before each test so files left by an earlier test cannot affect this one.
    CleanExeFolder();
    // A fresh answerer per test, so queued answers and recorded dialogs never carry over.
    dialogs_ = std::make_unique<ModalAnswerer>();
}

void WindowTest::TearDown() {
    // The answerer goes first, which stops its timer before the folders are removed.
    dialogs_.reset();
    CleanExeFolder();
    RemoveTree(tempDir_);
}

std::unique_ptr<TForm1> WindowTest::MakeForm(const std::string &serviceUrl) {
    return std::make_unique<TForm1>(serviceUrl);
}

std::string WindowTest::RefusingUrl() {
    // Bound but never listening: the port stays this program's, so no other
    // program can start listening there, and a connection gets a reset.
    static const std::string url = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A zeroed address has port 0, so bind lets the kernel pick a free port, and getsockname
        // reads back which one it picked.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a loopback TCP port");
        return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }();
    return url;
}

// The application's subfolder under the XDG_CONFIG_HOME that SetUp set.
std::string WindowTest::ConfigFolder() const { return tempDir_ + "/" + platform::ApplicationName() + "/"; }

std::string WindowTest::ExeFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

std::string WindowTest::LogOf(const TForm1 &f) { return f.memoLog->toPlainText().toStdString(); }

void WindowTest::CleanExeFolder() {
    // Each name is removed whether it is a file or a folder; absent names are ignored.
    for (const char *name : {"zuvel.ini", "pendientes.adi", "vestrune.ini"})
        RemoveTree(ExeFolder() + name);
}

}  // namespace testsupport
