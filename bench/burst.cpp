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
//   bench_burst [--runs R] [--quick]
//
// Binds UDP 12060 and the service port: run it inside a private network
// namespace (bench/burst.sh does).
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// Counts the QSO requests the service gets, in order of arrival.
struct Counter {
    std::mutex lock;
    std::vector<int> numbers;
    Clock::time_point last;
    std::vector<double> gapsMs;

    void Add(int n) {
        std::lock_guard<std::mutex> g(lock);
        const auto now = Clock::now();
        if (!numbers.empty()) gapsMs.push_back(Ms(now - last));
        last = now;
        numbers.push_back(n);
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(lock);
        return numbers.size();
    }
};

class Bench {
public:
    explicit Bench(fs::path program) : program_(std::move(program)), port_(ServicePort()) {}

    Outcome Run(const Scenario &s) {
        const fs::path dir = fs::temp_directory_path() / ("vestrune-burst-" + std::to_string(getpid()));
        testsupport::LayOutProgramFolders(dir.string(), program_.string());
        std::ofstream(dir / "config" / "vestrune" / "vestrune.ini", std::ios::binary)
            << "[Sesion]\r\nIndicativo=EA1BUR\r\nPassword=bench\r\nDiploma=DX\r\nBanda=20M\r\nModo=FT8\r\n";

        Counter counter;
        HttpsTestService::Options o;
        o.port = port_;
        HttpsTestService service(o);
        service.SetHandler([&](const testsupport::RecordedRequest &r) -> std::optional<std::string> {
            if (r.target == "/api/validar/activador") return HttpsTestService::Reply(200, "OK", "ok");
            counter.Add(NumberOf(r.Field("qso_adif")));
            if (s.service == Service::Refusing) return HttpsTestService::Reply(500, "Internal Server Error", "no");
            return HttpsTestService::Reply(200, "OK", "OK");
        });

        testsupport::XServer x;
        testsupport::ChildProcess relay({(dir / "app" / "vestrune").string()},
                                        {x.Env(), "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                         "SSL_CERT_FILE=" + HttpsTestService::CaFile(), "LC_ALL=C.UTF-8",
                                         "XDG_RUNTIME_DIR=" + (dir / "runtime").string()});
        auto w = testsupport::XWindow::Find(x, "veSTRUNE", 30s);
        if (!w) throw std::runtime_error("the window did not show");
        w->Click(kButtonX, kButtonY);
        if (!service.WaitForRequests(1, 20s)) throw std::runtime_error("the relay did not connect");
        // Connected once the listener holds the port for both families.
        const auto until = Clock::now() + 20s;
        while ((testsupport::HeldUdpPort(AF_INET, kUdpPort).Held() || testsupport::HeldUdpPort(AF_INET6, kUdpPort).Held()) &&
               Clock::now() < until)
            std::this_thread::sleep_for(10ms);

        const std::string relayId = WindowId(x);
        Pinger pinger(x.Display(), std::stoul(relayId));
        // The floor of the pings: a bare window on the same X server, pinged
        // at the same time, shows how long this machine itself leaves a
        // window's answer waiting.
        testsupport::ChildProcess bare({BARE_WINDOW_PROGRAM},
                                       {x.Env(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + (dir / "runtime").string()});
        Pinger barePinger(x.Display(), std::stoul(OtherWindowId(x, relayId)));
        std::this_thread::sleep_for(500ms);  // settle, then the idle figures
        if (pinger.Result().second == 0) throw std::runtime_error("the window answers no ping");
        if (barePinger.Result().second == 0) throw std::runtime_error("the bare window answers no ping");
        // The floor of the pings: the idle window.
        pinger.Measure();
        std::this_thread::sleep_for(1s);
        {
            const auto idle = pinger.Result().first;
            idlePingMaxMs_.push_back(Quantile(idle, 1));
            idlePingP99Ms_.push_back(Quantile(idle, 0.99));
        }
        Outcome out;
        out.idleRssMiB = StatusKiB(relay.Pid(), "VmRSS") / 1024.0;
        const long dropsBefore = RcvbufErrors();

        // Back to back, from one socket, as a logging program re-sending a batch.
        const int fd = ::socket(s.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        socklen_t toLen;
        if (s.family == AF_INET6) {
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
        for (int i = 0; i < s.n; ++i) records.push_back(Record(i));
        pinger.Measure();
        barePinger.Measure();
        const auto begin = Clock::now();
        for (const std::string &r : records)
            if (::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&to), toLen) == ssize_t(r.size()))
                ++out.sent;
        ::close(fd);

        if (s.end == End::CloseAfterLastSend) {
            w->Close();
            if (!relay.Wait(300s)) throw std::runtime_error("the relay did not end after the close");
            out.lastMs = Ms(Clock::now() - begin);
            pinger.Stop();
        } else {
            // Until everything sent is delivered or kept, or nothing has
            // moved for a while.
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
            const auto waits = pinger.Result().first;
            out.pingMaxMs = Quantile(waits, 1);
            out.pingP99Ms = Quantile(waits, 0.99);
            out.barePingMaxMs = Quantile(barePinger.Result().first, 1);
            out.peakRssMiB = StatusKiB(relay.Pid(), "VmHWM") / 1024.0;
            pinger.Stop();
            w->Close();
            relay.Wait(120s);
        }
        out.drops = RcvbufErrors() - dropsBefore;

        // Account for every record: delivered, kept, each once, in order.
        std::vector<int> delivered, kept;
        {
            std::lock_guard<std::mutex> g(counter.lock);
            if (s.service == Service::Accepting) delivered = counter.numbers;
            postGapsMs_.insert(postGapsMs_.end(), counter.gapsMs.begin(), counter.gapsMs.end());
            out.recordMaxMs = Quantile(counter.gapsMs, 1);
            out.recordP99Ms = Quantile(counter.gapsMs, 0.99);
        }
        std::ifstream pending(dir / "app" / "pendientes.adi", std::ios::binary);
        for (std::string line; std::getline(pending, line);)
            if (!line.empty() && line != "\r") kept.push_back(NumberOf(line));
        out.delivered = int(delivered.size());
        out.kept = int(kept.size());
        std::set<int> all;
        for (const auto *list : {&delivered, &kept}) {
            out.orderKept = out.orderKept && std::is_sorted(list->begin(), list->end());
            for (int n : *list)
                if (n < 0 || n >= s.n || !all.insert(n).second) out.eachOnce = false;
        }
        out.lost = out.sent - int(all.size());
        fs::remove_all(dir);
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

    std::vector<double> postGapsMs_;  // intervals between the relay's posts, all runs
    std::vector<double> idlePingMaxMs_, idlePingP99Ms_;  // the idle window, each run

private:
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

int Main(const fs::path &program, int runs, bool quick) {

    const int big = quick ? 2000 : 10000;
    const std::vector<Scenario> scenarios = {
        {"1000 IPv4, service accepting", 1000, AF_INET, Service::Accepting, End::Drain},
        {"1000 IPv6, service accepting", 1000, AF_INET6, Service::Accepting, End::Drain},
        {std::to_string(big) + " IPv4, service accepting", big, AF_INET, Service::Accepting, End::Drain},
        {"1000 IPv4, service refusing", 1000, AF_INET, Service::Refusing, End::Drain},
        {"1000 IPv4, closed after the last send", 1000, AF_INET, Service::Accepting, End::CloseAfterLastSend},
    };

    Bench runner(program);
    std::vector<double> floorPosts;
    std::vector<std::vector<Outcome>> outcomes(scenarios.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < scenarios.size(); ++i) {
            // The relay and its floor alternate, so both see the same machine.
            const auto floor = runner.BarePosts(200);
            floorPosts.insert(floorPosts.end(), floor.begin(), floor.end());
            std::fprintf(stderr, "run %d/%d: %s\n", r + 1, runs, scenarios[i].name.c_str());
            outcomes[i].push_back(runner.Run(scenarios[i]));
        }
    }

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
        auto med = [&](auto field) {
            std::vector<double> v;
            for (const Outcome &o : outcomes[i]) v.push_back(double(field(o)));
            return Median(v);
        };
        int worstLost = 0;
        bool ordered = true, once = true;
        for (const Outcome &o : outcomes[i]) {
            worstLost = std::max(worstLost, o.lost);
            ordered = ordered && o.orderKept;
            once = once && o.eachOnce;
        }
        const bool drain = s.end == End::Drain;
        const double ping = med([](const Outcome &o) { return o.pingMaxMs; });
        const double record = med([](const Outcome &o) { return o.recordMaxMs; });
        const double pingOverRecord = med([](const Outcome &o) { return o.recordMaxMs > 0 ? o.pingMaxMs / o.recordMaxMs : 0; });
        const double last = med([](const Outcome &o) { return o.lastMs; });
        const double growth = med([](const Outcome &o) { return o.peakRssMiB - o.idleRssMiB; });
        auto cell = [&](double v, const char *fmt) {
            char buf[32];
            std::snprintf(buf, sizeof buf, fmt, v);
            return drain ? std::string(buf) : std::string("-");
        };
        std::printf("%-38s %5.0f %9.0f %4.0f %4d %5.0f %7.0f %6.2f %7s | %8s %7s %8s | %8s %7s | %9s %9s\n", s.name.c_str(),
                    med([](const Outcome &o) { return o.sent; }), med([](const Outcome &o) { return o.delivered; }),
                    med([](const Outcome &o) { return o.kept; }), worstLost, med([](const Outcome &o) { return o.drops; }),
                    last, last / s.n, cell(growth, "%.1f").c_str(), cell(ping, "%.1f").c_str(),
                    cell(record, "%.1f").c_str(), cell(pingOverRecord, "%.2f").c_str(),
                    cell(med([](const Outcome &o) { return o.pingP99Ms; }), "%.1f").c_str(),
                    cell(med([](const Outcome &o) { return o.recordP99Ms; }), "%.1f").c_str(),
                    cell(post > 0 ? ping / post : 0, "%.1f").c_str(),
                    cell(med([](const Outcome &o) { return o.barePingMaxMs; }), "%.1f").c_str());

        // What the relay must show.
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                good = false;
                std::printf("    NOT AS REQUIRED: %s\n", what.c_str());
            }
        };
        check(worstLost == 0, "records lost");
        check(once, "a record delivered or kept twice");
        check(ordered, "records out of sending order");
        if (s.service == Service::Refusing)
            check(med([](const Outcome &o) { return o.kept; }) == s.n, "not every record in the pending file");
        if (drain) {
            // The window may wait for the one post under way, never for more.
            check(pingOverRecord <= 3, "main thread unanswered for longer than 3 posts");
            if (s.n >= 10000) check(growth <= 20, "peak memory above idle + 20 MiB");
        }
    }
    std::printf(
        "\nlast ms: first send to the last post the service got (closed: to the program's exit). RSS+MiB: peak "
        "(VmHWM) after the burst minus VmRSS when idle. ping: wait for the window's answer to an X _NET_WM_PING sent "
        "every 10 ms during the burst. rec: stretch between two posts of the relay as the service sees them, so one "
        "record's log line and post; ping/rec: longest ping wait over the longest record (at most 3: the window waits "
        "for the post under way and no more). ping/post: longest ping wait over the bare client's median post. bare ping: longest wait of a bare Qt window on the "
        "same X server, pinged alongside during the burst (the machine's own floor).\n");
    std::printf("%s\n", good ? "all figures as required" : "SOME FIGURES NOT AS REQUIRED");
    return good ? 0 : 1;
}
