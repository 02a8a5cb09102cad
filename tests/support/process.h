// Child processes for end-to-end tests: start with a chosen environment, wait
// with a time limit, and never outlive the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // `env` entries "NAME=value" are added to (or replace in) this process's
    // environment; "NAME=" with `unset` semantics is not needed here.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string stdoutFile = "");
    ~ChildProcess();  // kills the child when it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // The exit code (128 + signal when killed), or nothing on time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A fresh folder tree for one run of the built program, under `dir` (emptied
// first): a copy of `program` in app/ (its folder holds the pending file),
// an empty settings folder config/vestrune/, and a private runtime/ folder.
void LayOutProgramFolders(const std::string &dir, const std::string &program);

// Runs a command to its end; returns its standard output. `exitCode` gets
// -1 on time-out (the command is then killed).
std::string RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       std::chrono::milliseconds timeout, int *exitCode = nullptr);

}  // namespace testsupport
