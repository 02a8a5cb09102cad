/*
 * Starts test programs with fork and exec under a merged environment, and tracks them until they
 * are reaped. Spawn is the common path. ChildProcess calls it with an optional output file, and
 * RunCommand calls it with a pipe that it drains while polling for exit. Both turn a wait status
 * into one number through DecodeStatus. ChildProcess caches that number in status_, because a
 * reaped child cannot be waited for again, and Running, Wait, Signal and the destructor all check
 * the cache first.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {

// Each "NAME=value" in extra removes every inherited entry beginning with "NAME=" and is then
// appended, so of two extra entries for one name the later one wins.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto &kv : extra) {
        const auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env, [&](const std::string &s) { return s.rfind(name, 0) == 0; });
        env.push_back(kv);
    }
    return env;
}

pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int stdoutFd) {
    auto env = MergedEnvironment(extraEnv);
    // Both pointer arrays are built before fork, so the child only redirects descriptors and calls
    // exec, with no allocation after the fork.
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        // Standard input reads /dev/null, so a child that reads input sees end of file at once.
        dup2(devnull, 0);
        // The callers pass descriptors with close-on-exec set; the copy made on descriptor 1 does
        // not carry that flag, so the output survives the exec while the original descriptor is
        // closed by it.
        if (stdoutFd >= 0) dup2(stdoutFd, 1);
        // execve takes argv[0] as a path as given; when that fails, execvpe retries with a PATH
        // search, and the exit code 127 is reached only when both fail.
        execve(args[0], args.data(), envp.data());
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// A normal exit(3) gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::string stdoutFile) {
    int fd = -1;
    if (!stdoutFile.empty()) fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = Spawn(argv, env, fd);
    // The child holds its own copy of the descriptor, so the parent's copy is no longer needed.
    if (fd >= 0) close(fd);
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        kill(pid_, SIGKILL);
        // The kill is followed by a bounded wait so that the child is reaped before the object
        // goes away.
        Wait(std::chrono::seconds(10));
    }
}

bool ChildProcess::Running() {
    if (status_) return false;
    int st = 0;
    // WNOHANG returns at once; only a return equal to pid_ means the child was reaped, and then
    // its status is stored so later calls answer from the cache.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = DecodeStatus(st);
        return false;
    }
    return true;
}

// Polls every 20 ms; a zero timeout still checks once, so an already finished child returns its
// status.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void ChildProcess::Signal(int sig) {
    // Only a child not yet reaped is signalled, so a pid that the system may have reused after
    // reaping is never signalled.
    if (Running()) kill(pid_, sig);
}

std::string RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       std::chrono::milliseconds timeout, int *exitCode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = Spawn(argv, env, fds[1]);
    // Only the child keeps the write end open after this.
    close(fds[1]);
    // Non-blocking reads return at once when the pipe is empty, so the loop can keep checking for
    // exit and the deadline.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    bool done = false;
    while (!done) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        if (waitpid(pid, &st, WNOHANG) == pid) {
            done = true;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
            if (exitCode) *exitCode = DecodeStatus(st);
        } else if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            // The blocking waitpid reaps the killed child so no zombie remains.
            waitpid(pid, &st, 0);
            if (exitCode) *exitCode = -1;
            done = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close(fds[0]);
    return out;
}

void LayOutProgramFolders(const std::string &dir, const std::string &program) {
    namespace fs = std::filesystem;
    const fs::path root(dir);
    // Emptying first means every run starts from the same tree, and copy_file below never meets an
    // existing target.
    fs::remove_all(root);
    fs::create_directories(root / "app");
    fs::create_directories(root / "config" / "vestrune");
    fs::create_directories(root / "runtime");
    // owner_all leaves the runtime folder with mode 0700.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::copy_file(program, root / "app" / "vestrune");
}

}  // namespace testsupport
