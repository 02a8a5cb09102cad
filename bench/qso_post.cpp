// What delivering one QSO costs the relay, from the datagram sent to the
// loopback service holding the whole request, beside the floor: a client
// written with OpenSSL alone that makes the same TLS 1.2 POST (the same
// bytes, recorded from the relay) on a fresh connection. A third series,
// the program's HTTP client alone making the same post on the floor's
// thread, tells the client's share from the hand-over's. They alternate in
// one run, so a busy machine slows all alike; compare the ratios.
//
//     unshare -n bash -c 'ip link set lo up && build/bench/bench_qso_post [records]'
//
// It binds UDP port 12060 and a service port, hence the private network.
#include "bench_util.h"
#include "platform/httpclient.h"
#include "support/https_service.h"
#include "support/udp_peer.h"
#include "unit1.h"
#include "window/application.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::kRecord;
using bench::Median;
using bench::Ms;
using testsupport::HttpsTestService;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "bench_qso_post: %s\n", what);
    std::exit(1);
}

// The floor: TLS 1.2 alone, the peer checked against the trusted
// certificates, no session resumption; the context made once, as any client
// would.
class FloorClient {
public:
    FloorClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_default_verify_paths(ctx_);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ~FloorClient() { SSL_CTX_free(ctx_); }

    // Connects, shakes hands and writes `request`; `delivered` waits until
    // the service holds it and returns when that was. The reply is read
    // afterwards.
    double Post(uint16_t port, const std::string &request, const std::function<Clock::time_point()> &delivered) {
        const auto t0 = Clock::now();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) Fail("floor: connect");
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        if (SSL_connect(ssl) != 1) Fail("floor: handshake");
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
            Fail("floor: write");
        const double ms = Ms(delivered() - t0);
        std::string reply;
        char buf[4096];
        while (reply.find("\r\n\r\nOK") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) Fail("floor: reply");
            reply.append(buf, static_cast<std::size_t>(n));
        }
        SSL_free(ssl);
        ::close(fd);
        return ms;
    }

private:
    SSL_CTX *ctx_;
};

// The moment the service holds each request, taken on the service's own
// thread, so that no waking of the measuring thread is counted.
class DeliveryClock {
public:
    explicit DeliveryClock(HttpsTestService &service) {
        service.SetHandler([this](const testsupport::RecordedRequest &r) {
            std::lock_guard<std::mutex> lock(mutex_);
            heldAt_.push_back(Clock::now());
            cv_.notify_all();
            return HttpsTestService::DefaultReply(r);
        });
    }

    // Waits for the service to hold the next request; returns when it did.
    Clock::time_point Delivered() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return heldAt_.size() > taken_; }))
            Fail("the service did not get the request");
        return heldAt_[taken_++];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> heldAt_;
    std::size_t taken_ = 0;
};

struct Series {
    std::vector<double> relayMs, clientMs, floorMs;
};

// Fills in the window's inputs and connects it to the service.
void Connect(TForm1 &form) {
    form.edIndicativo->setText("EA4XY");
    form.edPassword->setText("secreto");
    form.edDiploma->setText("DME-28079");
    form.btnConectarClick();
    if (!form.IdUDPServer1.Active()) Fail("the relay did not connect");
}

// Runs on a thread of its own while the main thread runs the window: the
// three series, alternated, `records` posts each after one warm-up.
Series Measure(TForm1 &form, HttpsTestService &service, int records) {
    FloorClient floor;
    DeliveryClock clock(service);
    const auto delivered = [&] { return clock.Delivered(); };
    const auto relay = [&] {
        const auto t0 = Clock::now();
        if (testsupport::SendLoopbackDatagram(AF_INET, 12060, kRecord) < 0) Fail("datagram");
        const double ms = Ms(clock.Delivered() - t0);
        // Returns once the main thread has finished the post it was in.
        QMetaObject::invokeMethod(&form, [] {}, Qt::BlockingQueuedConnection);
        return ms;
    };
    // The client as the window sets it up, posting what the window posts.
    platform::TIdSSLIOHandlerSocketOpenSSL tls;
    platform::TIdHTTP http;
    http.IOHandler = &tls;
    http.HandleRedirects = true;
    const auto client = [&] {
        const auto t0 = Clock::now();
        http.Post("https://127.0.0.1:" + std::to_string(service.Port()) + "/api/recibir/qso",
                  {"indicativo=EA4XY", "password=secreto", "codigo=DME-28079", "qso_adif=" + kRecord});
        return Ms(clock.Delivered() - t0);
    };

    relay();  // warm-up, and the request the floor repeats
    const std::string request = service.Requests().back().raw;
    if (request.find("qso_adif=") == std::string::npos) Fail("the relay did not post the record");
    client();
    floor.Post(service.Port(), request, delivered);
    Series s;
    for (int i = 0; i < records; ++i) {
        // Each series goes first, second and third in turn.
        for (int k = 0; k < 3; ++k) {
            switch ((i + k) % 3) {
            case 0: s.relayMs.push_back(relay()); break;
            case 1: s.clientMs.push_back(client()); break;
            default: s.floorMs.push_back(floor.Post(service.Port(), request, delivered)); break;
            }
        }
    }
    return s;
}

void Report(const Series &s, int records) {
    auto pairRatio = [&](const std::vector<double> &ms) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ms.size(); ++i) ratios.push_back(ms[i] / s.floorMs[i]);
        return Median(ratios);
    };
    const double floor = Median(s.floorMs);
    std::printf("one QSO until the service holds the request, median of %d, in ms\n", records);
    std::printf("%-47s %8s %10s %10s\n", "", "median", "/ floor", "pairs");
    std::printf("%-47s %8.3f %10.2f %10.2f\n", "relay (datagram sent, hand-over, log, post)", Median(s.relayMs),
                Median(s.relayMs) / floor, pairRatio(s.relayMs));
    std::printf("%-47s %8.3f %10.2f %10.2f\n", "HTTP client alone (post on the floor's thread)",
                Median(s.clientMs), Median(s.clientMs) / floor, pairRatio(s.clientMs));
    std::printf("%-47s %8.3f\n", "floor (OpenSSL alone)", floor);
}

}  // namespace

int main(int argc, char **argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 250;
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() / ("vestrune-bench-qso-" + std::to_string(::getpid()));
    std::filesystem::create_directories(config);
    std::filesystem::permissions(config, std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", config.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("SSL_CERT_FILE", HttpsTestService::CaFile().c_str(), 1);

    int qtArgc = 1;
    char name[] = "bench_qso_post";
    char *qtArgv[] = {name, nullptr};
    TApplication app(qtArgc, qtArgv);
    HttpsTestService service;
    TForm1 form("https://127.0.0.1:" + std::to_string(service.Port()));
    Connect(form);

    Series series;
    std::thread driver([&] {
        series = Measure(form, service, records);
        QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();
    std::filesystem::remove_all(config);
    Report(series, records);
    return 0;
}
