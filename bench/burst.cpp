// bench_burst: the relay under a burst of datagrams, as a logging
// program that re-sends a batch would produce it. Each run starts the built
// program under a private X server against the loopback HTTPS test service
// (in this process), connects it, sends N distinct records back to back to UDP
// port 12060 and accounts for every one: delivered (counted by the service),
// kept (lines of the pending file), lost (the rest), plus the system's
// receive-buffer drops, the time to the last delivery, the relay's peak
// memory and the longest time its window's main thread left an X ping
// (_NET_WM_PING, one every 10 ms) unanswered. Between runs the floor is
// measured: the same records posted one after another by the bare platform
// HTTP client, which gives the time of one post.
//
// Then the stops with a backlog, behind a service taking 1 s per post: a
// disconnect with 1,000 records queued (click to the records kept and the
// disconnect's line), a close with 60,000 queued (close to UDP 12060 free and
// to the program's exit) and SIGTERM with 5,000 queued (to the exit), each
// timed from the end of the post under way, every record accounted for; their
// floor is the bare batch append of the same records to a pending file.
//
//   bench_burst [--runs R] [--quick]
//
// Binds UDP 12060 and the service port: run it inside a private network
// namespace (bench/burst.sh does).
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/httpclient.h"
#include "platform/textfile.h"
#include "support/https_service.h"
#include "support/process.h"
#include "support/udp_peer.h"
#include "support/x11_driver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Median;
using bench::Ms;
using testsupport::HttpsTestService;

namespace {

constexpr std::uint16_t kUdpPort = 12060;
constexpr int kButtonX = 70, kButtonY = 284;  // CONECTAR, relative to the window

// The value below which the fraction `q` of `v` lies (nearest rank).
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

std::uint16_t ServicePort() {
    const std::string url = VESTRUNE_SERVICE_URL_UNDER_TEST;
    const std::string prefix = "https://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0)
        throw std::runtime_error("the relay must be built with -DVESTRUNE_SERVICE_URL=https://127.0.0.1:<port>");
    return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
}

std::string Record(int i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "<CALL:6>EA1BUR <QSO_DATE:8>20261212 <TIME_ON:6>101500 <BAND:3>20m <MODE:3>FT8 "
                  "<RST_SENT:3>-10 <RST_RCVD:3>-12 <SRX:6>%06d <EOR>",
                  i);
    return buf;
}

// The record number of a record text; -1 when it is none of ours.
int NumberOf(const std::string &record) {
    const size_t at = record.find("<SRX:6>");
    if (at == std::string::npos || at + 13 > record.size()) return -1;
    return std::atoi(record.substr(at + 7, 6).c_str());
}

// The system's count of datagrams dropped for a full receive buffer, IPv4
// and IPv6 together (per network namespace).
long RcvbufErrors() {
    long total = 0;
    {
        std::ifstream snmp("/proc/net/snmp");
        std::string header, values;
        while (std::getline(snmp, header) && std::getline(snmp, values)) {
            if (header.rfind("Udp:", 0) != 0) continue;
            std::istringstream h(header), v(values);
            std::string name, value;
            while (h >> name && v >> value)
                if (name == "RcvbufErrors") total += std::stol(value);
        }
    }
    std::ifstream snmp6("/proc/net/snmp6");
    std::string name;
    long value;
    while (snmp6 >> name >> value)
        if (name == "Udp6RcvbufErrors") total += value;
    return total;
}

// A field of /proc/PID/status in KiB.
long StatusKiB(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Sends _NET_WM_PING to the window every 10 ms and times the answers that
// the window's main thread sends to the root window.
class Pinger {
public:
    Pinger(const std::string &display, unsigned long window) : window_(window) {
        // Pings to a window that has just closed fail; that is no reason to end.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open display " + display);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Pinger() {
        Stop();
        XCloseDisplay(dpy_);
    }
    // Starts the measured stretch: waits count from here.
    void Measure() {
        std::lock_guard<std::mutex> g(lock_);
        waits_.clear();
        measuring_ = true;
    }
    // Ends it; pings still unanswered count up to now. Returns every wait
    // in ms, and the number of pings answered since the start.
    std::pair<std::vector<double>, long> Result() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<double> waits = waits_;
        for (auto &[seq, sent] : outstanding_) waits.push_back(Ms(Clock::now() - sent));
        measuring_ = false;
        return {waits, answered_};
    }
    void Stop() {
        if (stop_.exchange(true)) return;
        thread_.join();
    }

private:
    void Loop() {
        const Window root = DefaultRootWindow(dpy_);
        // The window answers to the root window for those who watch its
        // structure (or redirect it, as a window manager would).
        XSelectInput(dpy_, root, StructureNotifyMask);
        const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(dpy_, "_NET_WM_PING", False);
        long seq = 0;
        auto next = Clock::now();
        while (!stop_.load()) {
            if (Clock::now() >= next) {
                XEvent ev{};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = window_;
                ev.xclient.message_type = protocols;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = static_cast<long>(ping);
                ev.xclient.data.l[1] = ++seq;  // the time stamp field carries the number
                ev.xclient.data.l[2] = static_cast<long>(window_);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    outstanding_[seq] = Clock::now();
                }
                XSendEvent(dpy_, window_, False, NoEventMask, &ev);
                XFlush(dpy_);
                next += 10ms;
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            const int wait = std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
            ::poll(&p, 1, wait);
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != ClientMessage || ev.xclient.message_type != protocols ||
                    static_cast<Atom>(ev.xclient.data.l[0]) != ping)
                    continue;
                std::lock_guard<std::mutex> g(lock_);
                auto it = outstanding_.find(ev.xclient.data.l[1]);
                if (it == outstanding_.end()) continue;
                if (measuring_) waits_.push_back(Ms(Clock::now() - it->second));
                ++answered_;
                outstanding_.erase(it);
            }
        }
    }

    Display *dpy_ = nullptr;
    unsigned long window_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<long, Clock::time_point> outstanding_;
    std::vector<double> waits_;
    long answered_ = 0;
    bool measuring_ = false;
};

enum class Service { Accepting, Refusing };
enum class End { Drain, CloseAfterLastSend };

struct Scenario {
    std::string name;
    int n;
    int family;
    Service service;
    End end;
};

struct Outcome {
    int sent = 0, delivered = 0, kept = 0, lost = 0;
    bool orderKept = true, eachOnce = true;
    long drops = 0;
    double lastMs = 0;          // first send to the last request the service got (or to the exit)
    double idleRssMiB = 0, peakRssMiB = 0;
    double pingMaxMs = 0, pingP99Ms = 0;  // waits for an answer to an X ping
    double barePingMaxMs = 0;             // the same, for a bare window pinged alongside
    double recordMaxMs = 0, recordP99Ms = 0;  // stretches between two posts of the relay
};

// Counts the QSO requests the service gets, in order of arrival, and when
// each got its answer.
struct Counter {
    std::mutex lock;
    std::vector<int> numbers;
    Clock::time_point last;
    std::vector<double> gapsMs;
    std::vector<Clock::time_point> answered;

    void Add(int n) {
        std::lock_guard<std::mutex> g(lock);
        const auto now = Clock::now();
        if (!numbers.empty()) gapsMs.push_back(Ms(now - last));
        last = now;
        numbers.push_back(n);
    }
    void Answered() {
        std::lock_guard<std::mutex> g(lock);
        answered.push_back(Clock::now());
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(lock);
        return numbers.size();
    }
    // The end of the post under way at `t`: the first answer at or after it
    // (the relay is blocked until then), or `t` when none came.
    Clock::time_point PostEndAfter(Clock::time_point t) {
        std::lock_guard<std::mutex> g(lock);
        for (auto a : answered)
            if (a >= t) return a;
        return t;
    }
};

// One start of the built program: its own folders, the loopback service in
// this process (accepting, refusing, or taking `postMs` per post), a private
// X server, and the relay connected, holding UDP 12060 for both families.
class Launch {
public:
    Launch(const fs::path &program, std::uint16_t port, Counter &counter, Service kind, int postMs = 0)
        : dir_(fs::temp_directory_path() / ("vestrune-burst-" + std::to_string(getpid()))) {
        testsupport::LayOutProgramFolders(dir_.string(), program.string());
        std::ofstream(dir_ / "config" / "vestrune" / "vestrune.ini", std::ios::binary)
            << "[Sesion]\r\nIndicativo=EA1BUR\r\nPassword=bench\r\nDiploma=DX\r\nBanda=20M\r\nModo=FT8\r\n";
        HttpsTestService::Options o;
        o.port = port;
        service_ = std::make_unique<HttpsTestService>(o);
        service_->SetHandler([&counter, kind, postMs](const testsupport::RecordedRequest &r) -> std::optional<std::string> {
            if (r.target == "/api/validar/activador") return HttpsTestService::Reply(200, "OK", "ok");
            counter.Add(NumberOf(r.Field("qso_adif")));
            if (postMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(postMs));
            counter.Answered();
            if (kind == Service::Refusing) return HttpsTestService::Reply(500, "Internal Server Error", "no");
            return HttpsTestService::Reply(200, "OK", "OK");
        });
        x_ = std::make_unique<testsupport::XServer>();
        relay_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{(dir_ / "app" / "vestrune").string()},
            std::vector<std::string>{x_->Env(), "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "SSL_CERT_FILE=" + HttpsTestService::CaFile(), "LC_ALL=C.UTF-8",
                                     "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
        auto w = testsupport::XWindow::Find(*x_, "veSTRUNE", 30s);
        if (!w) throw std::runtime_error("the window did not show");
        window_ = std::make_unique<testsupport::XWindow>(*w);
        window_->Click(kButtonX, kButtonY);
        if (!service_->WaitForRequests(1, 20s)) throw std::runtime_error("the relay did not connect");
        // Connected once the listener holds the port for both families.
        const auto until = Clock::now() + 20s;
        while (PortFree(AF_INET) || PortFree(AF_INET6)) {
            if (Clock::now() > until) throw std::runtime_error("the relay does not hold the port");
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Launch() {
        relay_.reset();
        x_.reset();
        service_.reset();
        fs::remove_all(dir_);
    }

    static bool PortFree(int family) { return testsupport::HeldUdpPort(family, kUdpPort).Held(); }
    static bool PortFree() { return PortFree(AF_INET) && PortFree(AF_INET6); }

    testsupport::XServer &X() { return *x_; }
    testsupport::ChildProcess &Relay() { return *relay_; }
    const testsupport::XWindow &Window() const { return *window_; }
    const fs::path &Dir() const { return dir_; }
    fs::path Pending() const { return dir_ / "app" / "pendientes.adi"; }
    std::string RuntimeDir() const { return (dir_ / "runtime").string(); }

    // The record numbers in the pending file, in file order.
    std::vector<int> Kept() const {
        std::vector<int> kept;
        std::ifstream pending(Pending(), std::ios::binary);
        for (std::string line; std::getline(pending, line);)
            if (!line.empty() && line != "\r") kept.push_back(NumberOf(line));
        return kept;
    }

private:
    fs::path dir_;
    std::unique_ptr<HttpsTestService> service_;
    std::unique_ptr<testsupport::XServer> x_;
    std::unique_ptr<testsupport::ChildProcess> relay_;
    std::unique_ptr<testsupport::XWindow> window_;
};

// Sends records first..first+n-1 back to back, from one socket, as a logging
// program re-sending a batch; returns how many the system took.
int SendRecords(int family, int first, int n) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t toLen;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(kUdpPort);
        toLen = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(kUdpPort);
        toLen = sizeof(sockaddr_in);
    }
    std::vector<std::string> records;
    for (int i = first; i < first + n; ++i) records.push_back(Record(i));
    int sent = 0;
    for (const std::string &r : records)
        if (::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&to), toLen) == ssize_t(r.size())) ++sent;
    ::close(fd);
    return sent;
}

// The bytes waiting in the receive queues of the sockets bound to UDP 12060,
// both families (per network namespace).
long ReceiveQueueBytes() {
    long total = 0;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues;
            f >> slot >> local >> remote >> state >> queues;
            const size_t colon = local.rfind(':'), q = queues.find(':');
            if (colon == std::string::npos || q == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != kUdpPort) continue;
            total += std::stol(queues.substr(q + 1), nullptr, 16);
        }
    }
    return total;
}

// Sends records 0..n-1 in chunks, each once the relay has taken the last one
// off its socket: a backlog that builds up in the relay's queue rather than
// one that overflows the system's buffer (the burst scenarios show that).
int SendPaced(int family, int n) {
    constexpr int Chunk = 1000;
    int sent = 0;
    for (int first = 0; first < n; first += Chunk) {
        sent += SendRecords(family, first, std::min(Chunk, n - first));
        const auto until = Clock::now() + 5s;
        while (ReceiveQueueBytes() > 0 && Clock::now() < until) std::this_thread::sleep_for(200us);
    }
    return sent;
}

// Accounts for records 0..n-1: delivered, kept, each once, each list in order.
void Account(int n, const std::vector<int> &delivered, const std::vector<int> &kept, Outcome &out) {
    out.delivered = int(delivered.size());
    out.kept = int(kept.size());
    std::set<int> all;
    for (const auto *list : {&delivered, &kept}) {
        out.orderKept = out.orderKept && std::is_sorted(list->begin(), list->end());
        for (int k : *list)
            if (k < 0 || k >= n || !all.insert(k).second) out.eachOnce = false;
    }
    out.lost = out.sent - int(all.size());
}

// The window pinged during a burst, and a bare window pinged alongside.
struct Pings {
    Pings(Launch &l, std::vector<double> &idleMax, std::vector<double> &idleP99) {
        const std::string relayId = WindowId(l.X());
        relay = std::make_unique<Pinger>(l.X().Display(), std::stoul(relayId));
        // The floor of the pings: a bare window on the same X server, pinged
        // at the same time, shows how long this machine itself leaves a
        // window's answer waiting.
        bareWindow = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{BARE_WINDOW_PROGRAM},
            std::vector<std::string>{l.X().Env(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + l.RuntimeDir()});
        bare = std::make_unique<Pinger>(l.X().Display(), std::stoul(OtherWindowId(l.X(), relayId)));
        std::this_thread::sleep_for(500ms);  // settle, then the idle figures
        if (relay->Result().second == 0) throw std::runtime_error("the window answers no ping");
        if (bare->Result().second == 0) throw std::runtime_error("the bare window answers no ping");
        // The floor of the pings: the idle window.
        relay->Measure();
        std::this_thread::sleep_for(1s);
        const auto idle = relay->Result().first;
        idleMax.push_back(Quantile(idle, 1));
        idleP99.push_back(Quantile(idle, 0.99));
    }
    void Measure() {
        relay->Measure();
        bare->Measure();
    }

    static std::string WindowId(const testsupport::XServer &x) {
        std::string out = testsupport::RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^veSTRUNE$"}, {x.Env()}, 10s);
        return out.substr(0, out.find('\n'));
    }
    // The bare window bears the same caption: the one that is not the relay's.
    static std::string OtherWindowId(const testsupport::XServer &x, const std::string &relayId) {
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until) {
            std::istringstream ids(
                testsupport::RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^veSTRUNE$"}, {x.Env()}, 10s));
            for (std::string id; std::getline(ids, id);)
                if (!id.empty() && id != relayId) return id;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the bare window did not show");
    }

    std::unique_ptr<Pinger> relay;
    std::unique_ptr<testsupport::ChildProcess> bareWindow;
    std::unique_ptr<Pinger> bare;
};

// How a stop with a backlog is asked for.
enum class StopBy { Disconnect, Close, Sigterm };

struct StopScenario {
    std::string name;
    int n;
    StopBy by;
};

struct StopOutcome {
    Outcome records;
    double toFreeMs = 0;       // the end of the post under way to UDP 12060 free for both families
    double toDoneMs = 0;       // ... to the end: the records kept (disconnect) or the exit
    double fromActionMs = 0;   // the click, close or signal to the end
    double postUnderWayMs = 0; // the action to the end of the post under way
    bool lineAfterRecords = true;  // disconnect: the records' lines, then "--- Desconectado ---"
    int exitCode = 0;
};

class Bench {
public:
    explicit Bench(fs::path program) : program_(std::move(program)), port_(ServicePort()) {}

    // The burst: launch, idle pings, the records back to back, then either
    // every record delivered or kept, or the close right after the last send.
    Outcome Run(const Scenario &s) {
        Counter counter;
        Launch l(program_, port_, counter, s.service);
        Pings pings(l, idlePingMaxMs_, idlePingP99Ms_);
        Outcome out;
        out.idleRssMiB = StatusKiB(l.Relay().Pid(), "VmRSS") / 1024.0;
        const long dropsBefore = RcvbufErrors();

        pings.Measure();
        const auto begin = Clock::now();
        out.sent = SendRecords(s.family, 0, s.n);
        if (s.end == End::CloseAfterLastSend)
            CloseAfterLastSend(l, pings, begin, out);
        else
            Drain(l, pings, counter, begin, out);
        out.drops = RcvbufErrors() - dropsBefore;

        std::vector<int> delivered;
        {
            std::lock_guard<std::mutex> g(counter.lock);
            if (s.service == Service::Accepting) delivered = counter.numbers;
            postGapsMs_.insert(postGapsMs_.end(), counter.gapsMs.begin(), counter.gapsMs.end());
            out.recordMaxMs = Quantile(counter.gapsMs, 1);
            out.recordP99Ms = Quantile(counter.gapsMs, 0.99);
        }
        Account(s.n, delivered, l.Kept(), out);
        return out;
    }

    // A stop with a backlog behind a service taking 1 s per post: the first
    // record's post is under way when the stop is asked for.
    StopOutcome RunStop(const StopScenario &s) {
        Counter counter;
        Launch l(program_, port_, counter, Service::Accepting, 1000);
        StopOutcome out;
        const long dropsBefore = RcvbufErrors();
        out.records.sent = SendPaced(AF_INET, s.n);
        std::this_thread::sleep_for(100ms);
        if (counter.Size() == 0) throw std::runtime_error("no post under way");

        const auto action = Clock::now();
        if (s.by == StopBy::Disconnect)
            l.Window().Click(kButtonX, kButtonY);
        else if (s.by == StopBy::Close)
            l.Window().Close();
        else
            l.Relay().Signal(SIGTERM);
        const auto freed = WaitUntil([] { return Launch::PortFree(); });
        Clock::time_point done;
        if (s.by == StopBy::Disconnect) {
            // The batch of kept records is written right before the line.
            done = WaitUntil([&] { return fs::exists(l.Pending()) && fs::file_size(l.Pending()) > 0; });
            std::this_thread::sleep_for(300ms);
            const std::string log = l.Window().ReadLog();
            const size_t line = log.find("--- Desconectado ---");
            out.lineAfterRecords = line != std::string::npos && log.find("QSO OK.", line) == std::string::npos;
            l.Window().Close();
            out.exitCode = l.Relay().Wait(120s).value_or(-1);
        } else {
            out.exitCode = l.Relay().Wait(120s).value_or(-1);
            done = Clock::now();
        }
        const auto postEnd = counter.PostEndAfter(action);
        out.postUnderWayMs = Ms(postEnd - action);
        out.toFreeMs = Ms(freed - postEnd);
        out.toDoneMs = Ms(done - postEnd);
        out.fromActionMs = Ms(done - action);
        out.records.drops = RcvbufErrors() - dropsBefore;
        std::vector<int> delivered;
        {
            std::lock_guard<std::mutex> g(counter.lock);
            delivered = counter.numbers;
        }
        Account(s.n, delivered, l.Kept(), out.records);
        return out;
    }

    // The floor: the same records posted one after another by the bare
    // client to the same service; the time of each post.
    std::vector<double> BarePosts(int n) {
        HttpsTestService::Options o;
        o.port = port_;
        HttpsTestService service(o);
        service.SetHandler([](const testsupport::RecordedRequest &) -> std::optional<std::string> {
            return HttpsTestService::Reply(200, "OK", "OK");
        });
        platform::TIdHTTP http;
        const std::string url = VESTRUNE_SERVICE_URL_UNDER_TEST "/api/recibir/qso";
        std::vector<double> times;
        for (int i = 0; i < n; ++i) {
            const auto t = Clock::now();
            http.Post(url, {"indicativo=EA1BUR", "password=bench", "codigo=DX", "qso_adif=" + Record(i)});
            times.push_back(Ms(Clock::now() - t));
        }
        return times;
    }

    // The floor of keeping a backlog: the same n records appended to a
    // pending file by the platform's batch append; its time.
    static double BareKeep(int n) {
        const fs::path file = fs::temp_directory_path() / ("vestrune-burst-keep-" + std::to_string(getpid()) + ".adi");
        std::vector<std::string> records;
        for (int i = 0; i < n; ++i) records.push_back(Record(i));
        fs::remove(file);
        const auto t = Clock::now();
        platform::AppendLinesLocked(file.string(), records);
        const double ms = Ms(Clock::now() - t);
        fs::remove(file);
        return ms;
    }

    std::vector<double> postGapsMs_;  // intervals between the relay's posts, all runs
    std::vector<double> idlePingMaxMs_, idlePingP99Ms_;  // the idle window, each run

private:
    // Until the close has ended the program.
    static void CloseAfterLastSend(Launch &l, Pings &pings, Clock::time_point begin, Outcome &out) {
        l.Window().Close();
        if (!l.Relay().Wait(300s)) throw std::runtime_error("the relay did not end after the close");
        out.lastMs = Ms(Clock::now() - begin);
        pings.relay->Stop();
    }

    // Until everything sent is delivered or kept, or nothing has moved for a
    // while; then the pings, the peak memory, and the close.
    static void Drain(Launch &l, Pings &pings, Counter &counter, Clock::time_point begin, Outcome &out) {
        size_t seen = 0;
        auto moved = Clock::now();
        while (Clock::now() - moved < 10s) {
            const size_t now = counter.Size();
            if (now >= size_t(out.sent)) break;
            if (now != seen) moved = Clock::now(), seen = now;
            std::this_thread::sleep_for(5ms);
        }
        {
            std::lock_guard<std::mutex> g(counter.lock);
            out.lastMs = counter.numbers.empty() ? 0 : Ms(counter.last - begin);
        }
        std::this_thread::sleep_for(200ms);  // the last append, and a ping or two
        const auto waits = pings.relay->Result().first;
        out.pingMaxMs = Quantile(waits, 1);
        out.pingP99Ms = Quantile(waits, 0.99);
        out.barePingMaxMs = Quantile(pings.bare->Result().first, 1);
        out.peakRssMiB = StatusKiB(l.Relay().Pid(), "VmHWM") / 1024.0;
        pings.relay->Stop();
        l.Window().Close();
        l.Relay().Wait(120s);
    }

    // Polls `done` every millisecond, for at most two minutes; the time it held.
    template <class F>
    static Clock::time_point WaitUntil(F done) {
        const auto until = Clock::now() + 120s;
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return Clock::now();
    }

    fs::path program_;
    std::uint16_t port_;
};

}  // namespace

int Main(const fs::path &program, int runs, bool quick);

int main(int argc, char **argv) {
    int runs = 3;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--quick")
            quick = true;
        else {
            std::cerr << "usage: bench_burst [--runs R] [--quick]\n";
            return 2;
        }
    }
    ::setenv("SSL_CERT_FILE", HttpsTestService::CaFile().c_str(), 1);
    const fs::path program = VESTRUNE_PROGRAM;
    try {
        return Main(program, runs, quick);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_burst: %s\n", e.what());
        return 1;
    }
}

namespace {

// Prints a requirement that a figure misses; false then.
bool Check(bool ok, const std::string &what) {
    if (!ok) std::printf("    NOT AS REQUIRED: %s\n", what.c_str());
    return ok;
}

template <class T, class F>
double MedianOf(const std::vector<T> &outcomes, F field) {
    std::vector<double> v;
    for (const T &o : outcomes) v.push_back(double(field(o)));
    return Median(v);
}

// The burst's table: one line per scenario, its requirements below it.
bool PrintBursts(const std::vector<Scenario> &scenarios, const std::vector<std::vector<Outcome>> &outcomes,
                 const Bench &runner, const std::vector<double> &floorPosts, int runs) {
    const double post = Median(floorPosts);
    const double relayPost = Median(runner.postGapsMs_);
    std::printf("\nTime of one post: bare client %.2f ms (median of %zu, p99 %.2f, max %.2f); relay, from one post "
                "to the next %.2f ms (median); ratio relay/bare %.2f\n\n",
                post, floorPosts.size(), Quantile(floorPosts, 0.99), Quantile(floorPosts, 1), relayPost,
                post > 0 ? relayPost / post : 0);
    std::printf("Idle window, 1 s before each burst: ping max %.1f ms, p99 %.1f ms (medians)\n\n",
                Median(runner.idlePingMaxMs_), Median(runner.idlePingP99Ms_));
    std::printf("Medians of %d run(s) each (lost: worst run):\n", runs);
    std::printf("%-38s %5s %9s %4s %4s %5s %7s %6s %7s | %8s %7s %8s | %8s %7s | %9s %9s\n", "scenario", "sent",
                "delivered", "kept", "lost", "drops", "last ms", "ms/rec", "RSS+MiB", "ping max", "rec max", "ping/rec",
                "ping p99", "rec p99", "ping/post", "bare ping");
    bool good = true;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario &s = scenarios[i];
        const auto &o = outcomes[i];
        int worstLost = 0;
        bool ordered = true, once = true;
        for (const Outcome &x : o) {
            worstLost = std::max(worstLost, x.lost);
            ordered = ordered && x.orderKept;
            once = once && x.eachOnce;
        }
        const bool drain = s.end == End::Drain;
        const double ping = MedianOf(o, [](const Outcome &x) { return x.pingMaxMs; });
        const double record = MedianOf(o, [](const Outcome &x) { return x.recordMaxMs; });
        const double pingOverRecord =
            MedianOf(o, [](const Outcome &x) { return x.recordMaxMs > 0 ? x.pingMaxMs / x.recordMaxMs : 0; });
        const double last = MedianOf(o, [](const Outcome &x) { return x.lastMs; });
        const double growth = MedianOf(o, [](const Outcome &x) { return x.peakRssMiB - x.idleRssMiB; });
        auto cell = [&](double v, const char *fmt) {
            char buf[32];
            std::snprintf(buf, sizeof buf, fmt, v);
            return drain ? std::string(buf) : std::string("-");
        };
        std::printf("%-38s %5.0f %9.0f %4.0f %4d %5.0f %7.0f %6.2f %7s | %8s %7s %8s | %8s %7s | %9s %9s\n", s.name.c_str(),
                    MedianOf(o, [](const Outcome &x) { return x.sent; }),
                    MedianOf(o, [](const Outcome &x) { return x.delivered; }),
                    MedianOf(o, [](const Outcome &x) { return x.kept; }), worstLost,
                    MedianOf(o, [](const Outcome &x) { return x.drops; }), last, last / s.n, cell(growth, "%.1f").c_str(),
                    cell(ping, "%.1f").c_str(), cell(record, "%.1f").c_str(), cell(pingOverRecord, "%.2f").c_str(),
                    cell(MedianOf(o, [](const Outcome &x) { return x.pingP99Ms; }), "%.1f").c_str(),
                    cell(MedianOf(o, [](const Outcome &x) { return x.recordP99Ms; }), "%.1f").c_str(),
                    cell(post > 0 ? ping / post : 0, "%.1f").c_str(),
                    cell(MedianOf(o, [](const Outcome &x) { return x.barePingMaxMs; }), "%.1f").c_str());

        // What the relay must show.
        good &= Check(worstLost == 0, "records lost");
        good &= Check(once, "a record delivered or kept twice");
        good &= Check(ordered, "records out of sending order");
        if (s.service == Service::Refusing)
            good &= Check(MedianOf(o, [](const Outcome &x) { return x.kept; }) == s.n,
                          "not every record in the pending file");
        if (drain) {
            // The window may wait for the one post under way, never for more.
            good &= Check(pingOverRecord <= 3, "main thread unanswered for longer than 3 posts");
            if (s.n >= 10000) good &= Check(growth <= 20, "peak memory above idle + 20 MiB");
        }
    }
    std::printf(
        "\nlast ms: first send to the last post the service got (closed: to the program's exit). RSS+MiB: peak "
        "(VmHWM) after the burst minus VmRSS when idle. ping: wait for the window's answer to an X _NET_WM_PING sent "
        "every 10 ms during the burst. rec: stretch between two posts of the relay as the service sees them, so one "
        "record's log line and post; ping/rec: longest ping wait over the longest record (at most 3: the window waits "
        "for the post under way and no more). ping/post: longest ping wait over the bare client's median post. bare ping: longest wait of a bare Qt window on the "
        "same X server, pinged alongside during the burst (the machine's own floor).\n");
    return good;
}

// The stops' table: one line per scenario, its requirements below it.
bool PrintStops(const std::vector<StopScenario> &scenarios, const std::vector<std::vector<StopOutcome>> &outcomes,
                const std::vector<std::vector<double>> &floors, int runs) {
    std::printf("\nStops with a backlog, service taking 1 s per post; medians of %d run(s) (lost: worst run):\n", runs);
    std::printf("%-30s %6s %6s %6s %4s %5s | %8s %9s %9s %9s | %9s %7s %4s\n", "scenario", "sent", "posted", "kept",
                "lost", "drops", "post ms", "free ms", "done ms", "action ms", "bare keep", "ratio", "exit");
    bool good = true;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const StopScenario &s = scenarios[i];
        const auto &o = outcomes[i];
        int worstLost = 0;
        bool ordered = true, once = true, lines = true, exits = true;
        for (const StopOutcome &x : o) {
            worstLost = std::max(worstLost, x.records.lost);
            ordered = ordered && x.records.orderKept;
            once = once && x.records.eachOnce;
            lines = lines && x.lineAfterRecords;
            exits = exits && x.exitCode == 0;
        }
        const double done = MedianOf(o, [](const StopOutcome &x) { return x.toDoneMs; });
        const double free = MedianOf(o, [](const StopOutcome &x) { return x.toFreeMs; });
        const double bareKeep = Median(floors[i]);
        std::printf("%-30s %6.0f %6.0f %6.0f %4d %5.0f | %8.0f %9.1f %9.1f %9.0f | %9.1f %7.1f %4s\n", s.name.c_str(),
                    MedianOf(o, [](const StopOutcome &x) { return x.records.sent; }),
                    MedianOf(o, [](const StopOutcome &x) { return x.records.delivered; }),
                    MedianOf(o, [](const StopOutcome &x) { return x.records.kept; }), worstLost,
                    MedianOf(o, [](const StopOutcome &x) { return x.records.drops; }),
                    MedianOf(o, [](const StopOutcome &x) { return x.postUnderWayMs; }), free, done,
                    MedianOf(o, [](const StopOutcome &x) { return x.fromActionMs; }), bareKeep,
                    bareKeep > 0 ? done / bareKeep : 0, exits ? "0" : "BAD");
        good &= Check(worstLost == 0, "records lost");
        good &= Check(once, "a record posted or kept twice");
        good &= Check(ordered, "records out of sending order");
        good &= Check(exits, "exit code other than 0");
        good &= Check(free <= 1000, "UDP 12060 still held 1 s after the post under way");
        good &= Check(done <= (s.n >= 60000 ? 2000 : 1000),
                      s.n >= 60000 ? "the backlog not kept within 2 s of the post under way"
                                   : "the stop not done within 1 s of the post under way");
        if (s.by == StopBy::Disconnect) good &= Check(lines, "a record's line after \"--- Desconectado ---\"");
    }
    std::printf(
        "\npost ms: the action (click, close, SIGTERM) to the end of the post under way. free ms: the end of that post "
        "to UDP 12060 free for both families. done ms: the end of that post to the records kept (disconnect: the "
        "pending file written, right before \"--- Desconectado ---\") or to the program's exit. action ms: the action "
        "to the same point. bare keep: the same records appended in one batch by the platform alone (the floor); "
        "ratio: done over bare keep.\n");
    return good;
}

}  // namespace

int Main(const fs::path &program, int runs, bool quick) {
    const int big = quick ? 2000 : 10000;
    const std::vector<Scenario> scenarios = {
        {"1000 IPv4, service accepting", 1000, AF_INET, Service::Accepting, End::Drain},
        {"1000 IPv6, service accepting", 1000, AF_INET6, Service::Accepting, End::Drain},
        {std::to_string(big) + " IPv4, service accepting", big, AF_INET, Service::Accepting, End::Drain},
        {"1000 IPv4, service refusing", 1000, AF_INET, Service::Refusing, End::Drain},
        {"1000 IPv4, closed after the last send", 1000, AF_INET, Service::Accepting, End::CloseAfterLastSend},
    };
    const std::vector<StopScenario> stops = {
        {"disconnect, 1000 queued", 1000, StopBy::Disconnect},
        {"close, 60000 queued", 60000, StopBy::Close},
        {"SIGTERM, 5000 queued", 5000, StopBy::Sigterm},
    };

    Bench runner(program);
    std::vector<double> floorPosts;
    std::vector<std::vector<Outcome>> outcomes(scenarios.size());
    std::vector<std::vector<StopOutcome>> stopOutcomes(stops.size());
    std::vector<std::vector<double>> keepFloors(stops.size());
    for (int r = 0; r < runs; ++r) {
        // The relay and its floor alternate, so both see the same machine.
        for (size_t i = 0; i < scenarios.size(); ++i) {
            const auto floor = runner.BarePosts(200);
            floorPosts.insert(floorPosts.end(), floor.begin(), floor.end());
            std::fprintf(stderr, "run %d/%d: %s\n", r + 1, runs, scenarios[i].name.c_str());
            outcomes[i].push_back(runner.Run(scenarios[i]));
        }
        for (size_t i = 0; i < stops.size(); ++i) {
            keepFloors[i].push_back(Bench::BareKeep(stops[i].n));
            std::fprintf(stderr, "run %d/%d: %s\n", r + 1, runs, stops[i].name.c_str());
            stopOutcomes[i].push_back(runner.RunStop(stops[i]));
        }
    }
    bool good = PrintBursts(scenarios, outcomes, runner, floorPosts, runs);
    good &= PrintStops(stops, stopOutcomes, keepFloors, runs);
    std::printf("%s\n", good ? "all figures as required" : "SOME FIGURES NOT AS REQUIRED");
    return good ? 0 : 1;
}
