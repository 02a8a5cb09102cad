// End to end: the built program in a private X server, against the loopback
// HTTPS test service, fed with real UDP datagrams as a logging program sends
// them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <csignal>
#include <sstream>
#include <thread>

#include "service_url.h"
#include "support/https_service.h"
#include "support/process.h"
#include "support/test_helpers.h"
#include "support/udp_peer.h"
#include "support/x11_driver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpsTestService;

namespace {

// Where the built-in service address points, when it is a loopback test address.
std::optional<uint16_t> LoopbackServicePort() {
    const std::string url = kServiceUrl;
    const std::string prefix = "https://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string port = url.substr(prefix.size());
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(port));
}

void SendDatagram(int family, const std::string &bytes) {
    ASSERT_EQ(testsupport::SendLoopbackDatagram(family, 12060, bytes), static_cast<ssize_t>(bytes.size()));
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = LoopbackServicePort();
        if (!port_) GTEST_SKIP() << "built with a service address that is not a loopback test address";
        dir_ = fs::temp_directory_path() / ("vestrune-e2e-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A copy of the program, so that its folder (pending file) is this test's own.
        testsupport::LayOutProgramFolders(dir_.string(), VESTRUNE_PROGRAM);
        HttpsTestService::Options o;
        o.bindAddress = "127.0.0.1";
        o.port = *port_;
        service_ = std::make_unique<HttpsTestService>(o);
        x_ = std::make_unique<testsupport::XServer>();
    }

    void TearDown() override {
        app_.reset();
        x_.reset();
        service_.reset();
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    void WriteSettings(const std::string &text) {
        std::ofstream(dir_ / "config" / "vestrune" / "vestrune.ini", std::ios::binary) << text;
    }

    testsupport::XWindow Start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv{(dir_ / "app" / "vestrune").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> fullEnv{x_->Env(), "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                         "SSL_CERT_FILE=" + HttpsTestService::CaFile(), "LC_ALL=C.UTF-8",
                                         "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                         "ASAN_OPTIONS=detect_leaks=0"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        app_ = std::make_unique<testsupport::ChildProcess>(argv, fullEnv);
        auto w = testsupport::XWindow::Find(*x_, "veSTRUNE", 30s);
        if (!w) throw std::runtime_error("the window did not show");
        return *w;
    }

    // Polls the log until it holds `text`; returns the log.
    std::string WaitForLog(const testsupport::XWindow &w, const std::string &text) {
        std::string log;
        for (int i = 0; i < 60; ++i) {
            log = w.ReadLog();
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(300ms);
        }
        return log;
    }

    // Clicks CONECTAR and waits until the relay is connected.
    void Connect(const testsupport::XWindow &w) {
        w.Click(kButtonX, kButtonY);
        const std::string log = WaitForLog(w, "\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.");
        if (log.find("\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.") == std::string::npos)
            throw std::runtime_error("not connected: " + log);
    }

    // A service that takes `postMs` to answer each QSO post.
    void SlowService(int postMs) {
        service_->SetHandler([postMs](const testsupport::RecordedRequest &r) -> std::optional<std::string> {
            if (r.target == "/api/recibir/qso") std::this_thread::sleep_for(std::chrono::milliseconds(postMs));
            return HttpsTestService::Reply(200, "OK", r.target == "/api/validar/activador" ? "ok" : "OK");
        });
    }

    // Sends `n` numbered records over IPv4 back to back, then waits until the
    // first one's post is under way, so the others wait in the relay's queue.
    static std::string Numbered(int i) { return "<CALL:5>EA4XY <N:4>" + std::to_string(1000 + i) + " <EOR>"; }
    void SendBacklog(int n) {
        for (int i = 0; i < n; ++i) SendDatagram(AF_INET, Numbered(i));
        if (!service_->WaitForRequests(earlier_ + 2, 20s)) throw std::runtime_error("no post began");
    }

    // Every record sent is posted or kept, once; the kept ones in order.
    // Returns the number kept.
    size_t ExpectEachPostedOrKept(int n) {
        std::vector<std::string> posted, kept;
        const auto requests = service_->Requests();
        for (size_t i = earlier_; i < requests.size(); ++i)
            if (requests[i].target == "/api/recibir/qso") posted.push_back(requests[i].Field("qso_adif"));
        std::istringstream pending(testsupport::ReadFileBytes((dir_ / "app" / "pendientes.adi").string()));
        for (std::string line; std::getline(pending, line);) kept.push_back(line.substr(0, line.size() - 1));
        std::vector<std::string> all = posted;
        all.insert(all.end(), kept.begin(), kept.end());
        std::vector<std::string> sent;
        for (int i = 0; i < n; ++i) sent.push_back(Numbered(i));
        EXPECT_TRUE(all == sent) << posted.size() << " posted, " << kept.size() << " kept of " << n;
        return kept.size();
    }

    static constexpr int kButtonX = 70, kButtonY = 284;
    size_t earlier_ = 0;  // requests of earlier runs in the same test

    std::optional<uint16_t> port_;
    fs::path dir_;
    std::unique_ptr<HttpsTestService> service_;
    std::unique_ptr<testsupport::XServer> x_;
    std::unique_ptr<testsupport::ChildProcess> app_;
};

const std::string kRecordA =
    "<CALL:5>EA4XY <QSO_DATE:8>20261212 <TIME_ON:6>101500 <BAND:3>20m <MODE:3>FT8 "
    "<RST_SENT:3>-10 <RST_RCVD:3>-12 <NAME:4>Jos\xC3\xA9 <EOR>";
const std::string kRecordB =
    "<call:6>DL1ABC <qso_date:8>20261212 <time_on:4>1017 <band:3>40m <mode:2>CW "
    "<rst_sent:3>599 <rst_rcvd:3>579 <eor>\r\n";

TEST_F(Relay, ConnectsRelaysRecordsOverBothFamiliesAndDisconnects) {
    WriteSettings("[Sesion]\r\nIndicativo=ea4zz\r\nPassword=clave 1\r\nDiploma=DME-28079\r\nBanda=20M\r\nModo=FT8\r\n");
    auto w = Start();
    EXPECT_EQ(w.ReadLog(), "\n>>> Software vestrune listo.\n");

    w.Click(kButtonX, kButtonY);
    ASSERT_TRUE(service_->WaitForRequests(1, 20s));
    const auto validation = service_->Requests().at(0);
    EXPECT_EQ(validation.target, "/api/validar/activador");
    EXPECT_EQ(validation.body, "indicativo=EA4ZZ&password=clave+1&codigo=DME-28079&banda=20M&modo=FT8");
    auto log = WaitForLog(w, "\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.");
    ASSERT_NE(log.find("Conectando a la API...\n\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.\n"), std::string::npos) << log;

    SendDatagram(AF_INET, kRecordA);
    SendDatagram(AF_INET6, kRecordB);
    SendDatagram(AF_INET, "<EOH> no contact here");
    ASSERT_TRUE(service_->WaitForRequests(3, 20s));
    std::this_thread::sleep_for(500ms);  // a third post would show up by now
    const auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> delivered;
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, "/api/recibir/qso");
        EXPECT_EQ(requests[i].Field("indicativo"), "EA4ZZ");
        EXPECT_EQ(requests[i].Field("codigo"), "DME-28079");
        delivered.insert(requests[i].Field("qso_adif"));
    }
    EXPECT_EQ(delivered, (std::set<std::string>{kRecordA, kRecordB}));

    w.Click(kButtonX, kButtonY);
    log = WaitForLog(w, "--- Desconectado ---");
    EXPECT_EQ(testsupport::MaskLogTimes(log),
              "\n>>> Software vestrune listo.\n"
              "\xF0\x9F\x92\xBE Configuraci\xC3\xB3n guardada en: vestrune.ini\n"
              "Conectando a la API...\n"
              "\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.\n"
              "[t] QSO OK.\n"
              "[t] QSO OK.\n"
              "--- Desconectado ---\n");
    EXPECT_FALSE(fs::exists(dir_ / "app" / "pendientes.adi"));

    w.Close();
    EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
}

TEST_F(Relay, KeepsRecordsTheServiceRefusesAndClosesCleanlyWhileConnected) {
    service_->SetHandler([](const testsupport::RecordedRequest &r) -> std::optional<std::string> {
        if (r.target == "/api/validar/activador") return HttpsTestService::Reply(200, "OK", "OK\r\n");
        return HttpsTestService::Reply(500, "Internal Server Error", "down");
    });
    WriteSettings("[Sesion]\r\nIndicativo=EA4ZZ\r\nPassword=x\r\n");
    auto w = Start();
    w.Click(kButtonX, kButtonY);
    WaitForLog(w, "\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.");

    SendDatagram(AF_INET, kRecordA);
    SendDatagram(AF_INET6, kRecordB);
    ASSERT_TRUE(service_->WaitForRequests(3, 20s));
    const auto pending = dir_ / "app" / "pendientes.adi";
    std::string content;
    for (int i = 0; i < 100 && content.size() < kRecordA.size() + kRecordB.size() + 4; ++i) {
        std::this_thread::sleep_for(100ms);
        content = testsupport::ReadFileBytes(pending);
    }
    // Both records, each followed by CR LF (the second one already ends in one).
    EXPECT_TRUE(content == kRecordA + "\r\n" + kRecordB + "\r\n" || content == kRecordB + "\r\n" + kRecordA + "\r\n")
        << content;

    w.Close();
    EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
}

// A disconnect waits for the post under way and no more: the records still
// queued get their lines and are kept, unposted, before "--- Desconectado ---".
TEST_F(Relay, DisconnectWithABacklogBehindASlowServiceIsQuickAndKeepsIt) {
    SlowService(1000);
    WriteSettings("[Sesion]\r\nIndicativo=EA4ZZ\r\nPassword=x\r\n");
    auto w = Start();
    Connect(w);
    constexpr int N = 20;
    SendBacklog(N);
    const auto begin = std::chrono::steady_clock::now();
    w.Click(kButtonX, kButtonY);
    const std::string log = testsupport::MaskLogTimes(WaitForLog(w, "--- Desconectado ---"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "1 s for the post under way, not 20 for the backlog";
    std::string lines;
    for (int i = 0; i < N; ++i) lines += "[t] QSO OK.\n";
    EXPECT_TRUE(log.ends_with("\xE2\x9C\x85 Conexi\xC3\xB3n exitosa.\n" + lines + "--- Desconectado ---\n")) << log;
    EXPECT_GE(ExpectEachPostedOrKept(N), size_t(N - 2));
    w.Close();
    EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
}

// The close ends the intake at once: after the post under way the program
// ends within a moment, with every queued record kept. (That the port is
// free before the window goes is checked in-process, where it can be seen.)
TEST_F(Relay, CloseWithABacklogBehindASlowServiceEndsQuicklyAndKeepsIt) {
    SlowService(2000);
    WriteSettings("[Sesion]\r\nIndicativo=EA4ZZ\r\nPassword=x\r\n");
    auto w = Start();
    Connect(w);
    constexpr int N = 50;
    SendBacklog(N);
    const auto begin = std::chrono::steady_clock::now();
    w.Close();
    EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "2 s for the post under way, not 100 for the backlog";
    EXPECT_GE(ExpectEachPostedOrKept(N), size_t(N - 1)) << "no post after the close";
}

// The system's stop signals close the window as the close button does.
TEST_F(Relay, StopSignalsCloseTheWindowKeepingTheQueue) {
    SlowService(1000);
    WriteSettings("[Sesion]\r\nIndicativo=EA4ZZ\r\nPassword=x\r\n");
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        earlier_ = service_->Requests().size();
        fs::remove(dir_ / "app" / "pendientes.adi");
        auto w = Start();
        Connect(w);
        constexpr int N = 200;
        SendBacklog(N);
        app_->Signal(sig);
        EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
        EXPECT_GE(ExpectEachPostedOrKept(N), size_t(N - 1));
    }
}

// The outer corner lands on its designed screen pixel at every scale, even
// where a scaled position cannot express it (144 dpi: 250 / 1.5); Qt's own
// command-line options change nothing.
TEST_F(Relay, WindowSitsAtItsDesignedPixelWhateverTheScaleAndOptions) {
    const struct {
        std::vector<std::string> args, env;
        const char *geometry;
    } cases[] = {
        {{"-qwindowtitle", "X", "-qwindowgeometry", "300x200+10+10", "-reverse", "-stylesheet", "/nonexistent",
          "-style", "windows"},
         {},
         "350,250 520x324"},
        {{}, {"QT_FONT_DPI=120"}, "350,250 650x405"},
        {{}, {"QT_FONT_DPI=144"}, "350,250 780x486"},
    };
    for (const auto &c : cases) {
        auto w = Start(c.args, c.env);  // found under its own caption
        EXPECT_EQ(w.Geometry(), c.geometry) << (c.env.empty() ? "options" : c.env[0]);
        EXPECT_EQ(w.ReadLog(), "\n>>> Software vestrune listo.\n");
        w.Close();
        EXPECT_EQ(app_->Wait(20s), std::optional<int>(0));
    }
}

}  // namespace
