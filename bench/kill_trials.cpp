// Kill trials: a writer process is killed with SIGKILL at a random moment
// while it appends records to the pending file, rewrites a hard-linked
// pending file whole (in place), or saves the settings in place. Then the
// next writer or reader opens the file as the relay would, and the trial
// counts earlier or confirmed records lost, torn lines, duplicated records and
// files left behind in the folder. Each trial alternates the relay's own
// write with a plain writer (O_TRUNC or O_APPEND, write, fsync) as its floor,
// which shows what the trials catch.
//
//   bench_kill_trials [trials per kind, default 300]
#include "platform/exceptions.h"
#include "platform/inifile.h"
#include "platform/textfile.h"
#include "platform/wholefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// One tally per kind and writer. The trials field counts trials. Lost, torn and duplicated count
// lines summed over those trials, and leftBehind counts unexpected folder entries.
struct Tally {
    int trials = 0, lost = 0, torn = 0, duplicated = 0, leftBehind = 0;
};

std::string Record(int j) {
    char buf[96];
    // The record number sits as ten digits just before "<EOR>", so the digits start 15 characters
    // from the end. For j=42 the line ends "0000000042<EOR>", which CheckPending reads back as 42.
    std::snprintf(buf, sizeof buf, "<CALL:6>EA%04d <QSO_DATE:8>20260101 <COMMENT:24>trial record %010d<EOR>", j % 10000, j);
    return buf;
}

// Adding 1000000000 keeps the number at ten digits, so each earlier record line has a fixed
// length.
std::string Earlier(int i) { return "<CALL:5>EARLY <COMMENT:10>" + std::to_string(1000000000 + i) + "<EOR>"; }

void PlainWrite(const std::string &path, const std::string &bytes, bool append) {
    // With O_TRUNC the file is emptied before the write, so a kill between the two leaves a short
    // or empty file. Any failure ends the child with status 3.
    const int fd = ::open(path.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::_Exit(3);
    ::close(fd);
}

std::string ReadAll(const std::string &path) {
    std::string out;
    // If open fails, the result is empty, and CheckPending then counts every expected record as
    // lost.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
}

// Runs `work` (which reports each completed write's number on `report`) in a
// child, kills it after `delay`, and returns the last number it reported
// (-1 for none).
int KillDuring(const std::function<void(int report)> &work, std::chrono::microseconds delay) {
    // The child writes each finished number into the pipe, and the parent reads them only after
    // the child is dead. If the pipe fills, the child blocks in Report, so at most one write past
    // the last reported number can have finished.
    int p[2];
    if (::pipe(p) != 0) std::exit(1);
    const pid_t pid = ::fork();
    // In the child, exceptions from work are swallowed and _Exit skips destructors and atexit
    // handlers. Work loops forever, so normally SIGKILL is what ends it.
    if (pid == 0) {
        ::close(p[0]);
        try {
            work(p[1]);
        } catch (...) {
        }
        std::_Exit(0);
    }
    ::close(p[1]);
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Both write ends are closed by now, so the loop stops at end of file. With reports 0, 1, 2 it
    // returns 2, and with no report it returns -1.
    int last = -1, j;
    while (::read(p[0], &j, sizeof j) == sizeof j) last = j;
    ::close(p[0]);
    return last;
}

void Report(int fd, int j) {
    // A failed report ends the child with status 2.
    if (::write(fd, &j, sizeof j) != sizeof j) std::_Exit(2);
}

// Counts, over the lines of a pending file, what went wrong: earlier records
// missing, confirmed records missing, lines that are no record, records twice.
void CheckPending(const std::string &bytes, int earlier, int confirmed, Tally &t) {
    std::map<std::string, int> seen;
    // Maps each distinct line to how often it appears.
    for (const auto &line : platform::SplitLines(platform::DecodeTextFile(bytes).text)) ++seen[line];
    for (int i = 0; i < earlier; ++i) t.lost += seen.count(Earlier(i)) ? 0 : 1;
    // A confirmed value of -1 requires no trial records.
    for (int j = 0; j <= confirmed; ++j) t.lost += seen.count(Record(j)) ? 0 : 1;
    for (const auto &[line, n] : seen) {
        // "END" is the line the relay's next writer appends in the check.
        bool known = line == "END";
        for (int i = 0; i < earlier && !known; ++i) known = line == Earlier(i);
        if (!known && line.starts_with("<CALL:6>EA")) {
            const int j = std::atoi(line.c_str() + line.size() - 15);
            // Confirmed+1 is allowed because that write may have finished before its report.
            // Comparing with Record(j) rejects a cut-off line, even one whose digits parse.
            known = j >= 0 && j <= confirmed + 1 && line == Record(j);
        }
        // Each distinct unknown line counts once, however often it repeats. Duplicates count the
        // extra copies.
        if (!known) ++t.torn;
        if (n > 1) t.duplicated += n - 1;
    }
}

int LeftBehind(const std::string &dir, std::vector<std::string> expected) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // Any name outside the expected list counts, such as a temporary file a rewrite left.
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) ++n;
    }
    return n;
}

void Reset(const std::string &dir) {
    for (const auto &e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
}

}  // namespace

int main(int argc, char **argv) {
    // A non-numeric argument gives 0, and then no trials run.
    const int trials = argc > 1 ? std::atoi(argv[1]) : 300;
    char tmpl[] = "/tmp/vestrune-killtrials-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string pending = dir + "/pendientes.adi", link = dir + "/other-name.adi", ini = dir + "/vestrune.ini";
    // The fixed seed repeats the same kill delays on every run.
    std::mt19937 rng(12060);

    struct Kind {
        const char *name;
        int earlier;
        unsigned maxDelayUs;
        std::function<void(bool relay)> setUp;
        std::function<void(bool relay, int report)> work;
        std::function<void(bool relay, int confirmed, Tally &)> check;
    };
    const std::string iniHead = "[Sesion]\r\nIndicativo=EA1ABC\r\n", iniTail = "Diploma=XYZ\r\nBanda=20M\r\nModo=FT8\r\n\r\n[Otra]\r\nClave=valor\r\n";
    auto iniBytes = [&](const std::string &password) { return iniHead + "Password=" + password + "\r\n" + iniTail; };
    // Odd j saves the starting password again, and even j saves "pw" plus j. For example, j=3
    // gives "password123" and j=4 gives "pw4".
    auto passwordOf = [](int j) { return j % 2 ? std::string("password123") : "pw" + std::to_string(j); };

    const Kind kinds[] = {
        {"appends", 200, 4000,
         [&](bool) {
             std::string bytes;
             for (int i = 0; i < 200; ++i) bytes += Earlier(i) + "\r\n";
             platform::WriteWholeFile(pending, bytes);
         },
         [&](bool relay, int report) {
             for (int j = 0;; ++j) {
                 if (relay) platform::AppendLineLocked(pending, Record(j));
                 else PlainWrite(pending, Record(j) + "\r\n", true);
                 Report(report, j);
             }
         },
         [&](bool relay, int confirmed, Tally &t) {
             // Only the relay gets a next writer here. It appends as the relay would before the
             // file is read.
             if (relay) platform::AppendLineLocked(pending, "END");
             CheckPending(ReadAll(pending), 200, confirmed, t);
             t.leftBehind += LeftBehind(dir, {"pendientes.adi"});
         }},
        {"in-place rewrites", 2000, 6000,
         [&](bool) {
             std::string bytes;
             for (int i = 0; i < 2000; ++i) bytes += Earlier(i) + "\r\n";
             platform::WriteWholeFile(pending, bytes);
             // The second name makes the pending file hard-linked, so the rewrite must keep
             // writing into the same file.
             std::filesystem::create_hard_link(pending, link);
         },
         [&](bool relay, int report) {
             // The child reads the file once, then grows its copy by one record per round and
             // writes it all each time.
             std::string bytes = ReadAll(pending);
             for (int j = 0;; ++j) {
                 bytes += Record(j) + "\r\n";
                 if (relay) platform::WriteWholeFile(pending, bytes);
                 else PlainWrite(pending, bytes, false);
                 Report(report, j);
             }
         },
         [&](bool relay, int confirmed, Tally &t) {
             if (relay) platform::AppendLineLocked(pending, "END");
             CheckPending(ReadAll(pending), 2000, confirmed, t);
             t.leftBehind += LeftBehind(dir, {"pendientes.adi", "other-name.adi"});
         }},
        {"settings saves", 0, 4000,
         [&](bool) {
             platform::WriteWholeFile(ini, iniBytes("password123"));
             std::filesystem::create_hard_link(ini, dir + "/other-name.ini");
         },
         [&](bool relay, int report) {
             for (int j = 0;; ++j) {
                 // Each save opens the settings afresh through a new TIniFile.
                 if (relay) platform::TIniFile(ini).WriteString("Sesion", "Password", passwordOf(j));
                 else PlainWrite(ini, iniBytes(passwordOf(j)), false);
                 Report(report, j);
             }
         },
         [&](bool relay, int confirmed, Tally &t) {
             std::string bytes;
             try {
                 // The load only has to run. If it throws, bytes stays empty and the trial counts
                 // as torn.
                 if (relay) platform::TIniFile loaded(ini);  // the next start's load
                 bytes = relay ? platform::ReadWholeFile(ini) : ReadAll(ini);
             } catch (const platform::Exception &) {
             }
             // The file must be the settings with one of the passwords
             // written so far: the last confirmed one or the next.
             bool whole = false;
             // With confirmed=5, either "password123" (j=5) or "pw6" (j=6) is accepted. With
             // confirmed=-1, only j=0 or the starting file is accepted.
             for (int j = std::max(confirmed, 0); j <= confirmed + 1 && !whole; ++j)
                 whole = bytes == iniBytes(passwordOf(j)) || (confirmed < 0 && bytes == iniBytes("password123"));
             if (!whole) {
                 ++t.torn;
                 std::map<std::string, int> seen;
                 for (const auto &line : platform::SplitLines(bytes)) ++seen[line];
                 // Only when the file is not whole are its fixed lines checked. Each missing one
                 // counts as lost, and each repeated non-empty line adds its extra copies.
                 for (const char *kept : {"[Sesion]", "Indicativo=EA1ABC", "Diploma=XYZ", "[Otra]", "Clave=valor"})
                     t.lost += seen.count(kept) ? 0 : 1;
                 for (const auto &[line, n] : seen)
                     if (n > 1 && !line.empty()) t.duplicated += n - 1;
             }
             t.leftBehind += LeftBehind(dir, {"vestrune.ini", "other-name.ini"});
         }},
    };

    std::printf("kill trials: %d per kind and writer, SIGKILL at a random moment of the writes\n", trials);
    std::printf("%-18s %-13s %7s %14s %6s %11s %12s\n", "writes", "writer", "trials", "records lost", "torn",
                "duplicated", "left behind");
    for (const Kind &kind : kinds) {
        // Index 0 holds the relay's tally and index 1 the plain writer's.
        Tally tallies[2];
        for (int trial = 0; trial < 2 * trials; ++trial) {
            // Even trials use the relay and odd ones the plain writer, so both see the same spread
            // of delays.
            const bool relay = trial % 2 == 0;
            Reset(dir);
            kind.setUp(relay);
            // The delay is drawn from 0 to maxDelayUs inclusive.
            const auto delay = std::chrono::microseconds(std::uniform_int_distribution<unsigned>(0, kind.maxDelayUs)(rng));
            const int confirmed = KillDuring([&](int report) { kind.work(relay, report); }, delay);
            Tally &t = tallies[relay ? 0 : 1];
            ++t.trials;
            kind.check(relay, confirmed, t);
        }
        for (int w = 0; w < 2; ++w)
            std::printf("%-18s %-13s %7d %14d %6d %11d %12d\n", kind.name, w == 0 ? "relay" : "plain (floor)",
                        tallies[w].trials, tallies[w].lost, tallies[w].torn, tallies[w].duplicated, tallies[w].leftBehind);
    }
    // Removes the trial folder and everything the last trial left in it.
    std::filesystem::remove_all(dir);
    return 0;
}
