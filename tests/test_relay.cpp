// The window as a relay: the connect button against the loopback HTTPS test
// service, the UDP listener on port 12060, the intake of datagrams and the
// delivery of records, with the pending file when delivery fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "window/application.h"
#include "platform/exceptions.h"
#include "platform/handover.h"
#include "platform/fileio.h"
#include "support/https_service.h"
#include "support/udp_peer.h"
#include "support/window_fixture.h"

using testsupport::HttpsTestService;
using testsupport::ReadFileBytes;
using testsupport::RecordedRequest;
using testsupport::WaitFor;
using testsupport::WindowTest;

namespace {

constexpr int kPort = 12060;
const std::string kReady = ">>> Software vestrune listo.\n";
const std::string kSaved = "💾 Configuración guardada en: vestrune.ini\n";
const std::string kConnecting = "Conectando a la API...\n";
const std::string kConnected = "✅ Conexión exitosa.\n";
const std::string kDisconnected = "--- Desconectado ---\n";
bool HasIpv6() { return testsupport::HeldUdpPort(AF_INET6, 0).Held(); }

void SendDatagram(const std::string &bytes, int family = AF_INET) {
    EXPECT_EQ(testsupport::SendLoopbackDatagram(family, kPort, bytes), static_cast<ssize_t>(bytes.size()));
}

// Counts the hand-overs that listener threads have queued, so a test can act
// while requests wait (the test keeps the main thread busy meanwhile).
class HandOverWatch {
public:
    HandOverWatch() {
        platform::handover::SetWakeUp([this] {
            queued_.fetch_add(1);
            TApplication::WakeMainThread();
        });
    }
    ~HandOverWatch() { platform::handover::SetWakeUp(&TApplication::WakeMainThread); }
    bool WaitQueued(int n = 1) {
        for (int i = 0; i < 2000 && queued_.load() < n; ++i) QThread::msleep(5);
        return queued_.load() >= n;
    }

private:
    std::atomic<int> queued_{0};
};

// Test service: the credential check answers `validation`, QSO posts get
// `qso`; every request is recorded.
class RelayTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ::setenv("SSL_CERT_FILE", HttpsTestService::CaFile().c_str(), 1);
        service_.SetHandler([this](const RecordedRequest &r) -> std::optional<std::string> {
            std::lock_guard<std::mutex> g(lock_);
            return r.target == "/api/validar/activador" ? validation_ : qso_;
        });
    }

    void Answer(std::optional<std::string> validation, std::optional<std::string> qso = Ok("")) {
        std::lock_guard<std::mutex> g(lock_);
        validation_ = std::move(validation);
        qso_ = std::move(qso);
    }
    static std::string Ok(const std::string &body) { return HttpsTestService::Reply(200, "OK", body); }

    std::unique_ptr<TForm1> Form() { return MakeForm(service_.BaseUrl()); }

    static void Fill(TForm1 &f, const char *call, const char *pw, const char *award = "DX1", const char *band = "20M",
                     const char *mode = "FT8") {
        f.edIndicativo->setText(QString::fromUtf8(call));
        f.edPassword->setText(QString::fromUtf8(pw));
        f.edDiploma->setText(QString::fromUtf8(award));
        unit1::AssignComboText(f.ComboBox1, QString::fromUtf8(band));
        unit1::AssignComboText(f.ComboBox2, QString::fromUtf8(mode));
    }

    // Connects `f` against a service that accepts.
    void Connect(TForm1 &f) {
        Fill(f, "EA1ABC", "pw");
        Answer(Ok("ok"));
        f.btnConectar->click();
        ASSERT_TRUE(f.IdUDPServer1.Active()) << LogOf(f);
    }

    std::vector<RecordedRequest> QsoPosts() const {
        std::vector<RecordedRequest> out;
        for (auto &r : service_.Requests())
            if (r.target == "/api/recibir/qso") out.push_back(r);
        return out;
    }
    bool WaitForQsoPosts(size_t n) {
        return WaitFor([&] { return QsoPosts().size() >= n; });
    }
    static size_t QsoLines(const TForm1 &f) {
        const std::string log = testsupport::MaskLogTimes(LogOf(f));
        size_t n = 0;
        for (size_t at = log.find("[t] QSO OK."); at != std::string::npos; at = log.find("[t] QSO OK.", at + 1)) ++n;
        return n;
    }
    std::string PendingPath() const { return ExeFolder() + "pendientes.adi"; }

    HttpsTestService service_;
    std::mutex lock_;
    std::optional<std::string> validation_, qso_;
};

}  // namespace

TEST_F(RelayTest, ConnectClickOutcomesLogTheirLinesInOrder) {
    struct Row {
        const char *name;
        const char *call, *pw;
        std::optional<std::string> reply;
        bool refused;             // the service's address has nobody listening
        std::string log;          // what the click appends after the ready line
        std::string dialog;       // message box text, if any
        bool connected;
        size_t requests;
    } rows[] = {
        {"blank callsign", "  ", "pw", Ok("ok"), false, "", "Introduce indicativo y contraseña.", false, 0},
        {"blank password", "EA1ABC", " \t", Ok("ok"), false, "", "Introduce indicativo y contraseña.", false, 0},
        {"ok with a line break", "EA1ABC", "pw", Ok("OK\r\n"), false, kSaved + kConnecting + kConnected, "", true, 1},
        {"okay", "EA1ABC", "pw", Ok("okay"), false, kSaved + kConnecting + "❌ API: okay\n", "", false, 1},
        {"ok.", "EA1ABC", "pw", Ok(" ok. "), false, kSaved + kConnecting + "❌ API: ok.\n", "", false, 1},
        {"blank reply", "EA1ABC", "pw", Ok(" \r\n "), false, kSaved + kConnecting + "❌ API: \n", "", false, 1},
        {"status 500", "EA1ABC", "pw", HttpsTestService::Reply(500, "Internal Server Error", "ok"), false,
         kSaved + kConnecting + "⚠️ Error Red: HTTP/1.1 500 Internal Server Error\n", "", false, 1},
        {"refused", "EA1ABC", "pw", Ok("ok"), true,
         kSaved + kConnecting + "⚠️ Error Red: Socket Error # 10061\nConnection refused.\n", "", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::RemoveTree(ConfigPath());
        const size_t before = service_.Requests().size();
        const size_t dialogsBefore = dialogs_->Seen().size();
        Answer(row.reply);
        auto f = row.refused ? MakeForm(RefusingUrl()) : Form();
        Fill(*f, row.call, row.pw);
        f->btnConectar->click();

        EXPECT_EQ(LogOf(*f), "\n" + kReady + row.log);
        EXPECT_EQ(f->IdUDPServer1.Active(), row.connected);
        EXPECT_EQ(f->StaticText1->text().toStdString(), row.connected ? "CONECTADO" : "DESCONECTADO");
        EXPECT_EQ(service_.Requests().size() - before, row.requests);
        if (row.dialog.empty()) {
            EXPECT_EQ(dialogs_->Seen().size(), dialogsBefore);
            EXPECT_TRUE(platform::FileExists(ConfigPath()));
        } else {
            ASSERT_EQ(dialogs_->Seen().size(), dialogsBefore + 1);
            EXPECT_EQ(dialogs_->Seen().back().text, row.dialog);
            EXPECT_FALSE(platform::FileExists(ConfigPath()));  // nothing saved
        }
    }
}

TEST_F(RelayTest, ConnectSendsTheBoxesUntrimmedAndDisconnectsAndReconnects) {
    auto f = Form();
    Fill(*f, " ea1abc", "p w", "", " 20m", "FT8 ");
    // A legacy file that appears after start-up is moved at the click.
    testsupport::WriteFileBytes(ExeFolder() + "zuvel.ini", "[Sesion]\r\n");
    Answer(Ok("ok"));
    f->btnConectar->click();
    EXPECT_EQ(LogOf(*f), "\n" + kReady + "ℹ️ Archivo zuvel.ini detectado y renombrado a vestrune.ini\n" + kSaved +
                             kConnecting + kConnected);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "indicativo=+EA1ABC&password=p+w&codigo=&banda=+20m&modo=FT8+");
    // The settings file got them trimmed.
    EXPECT_EQ(ReadFileBytes(ConfigPath()),
              "[Sesion]\r\nIndicativo=EA1ABC\r\nPassword=p w\r\nDiploma=\r\nBanda=20m\r\nModo=FT8\r\n");

    f->btnConectar->click();
    EXPECT_FALSE(f->IdUDPServer1.Active());
    EXPECT_EQ(f->btnConectar->text().toStdString(), "CONECTAR");
    EXPECT_TRUE(f->edIndicativo->isEnabled());
    EXPECT_TRUE(LogOf(*f).ends_with(kConnected + kDisconnected));
    EXPECT_EQ(service_.Requests().size(), 1u);  // disconnecting asks nothing

    // Connecting again saves and asks again, and opens the port again.
    f->btnConectar->click();
    EXPECT_TRUE(f->IdUDPServer1.Active());
    EXPECT_TRUE(LogOf(*f).ends_with(kDisconnected + kSaved + kConnecting + kConnected));
    EXPECT_EQ(service_.Requests().size(), 2u);
    EXPECT_EQ(f->IdUDPServer1.BindingPorts().front(), kPort);
}

TEST_F(RelayTest, SaveFailureAtConnectShowsTheBoxAndTheAttemptGoesOn) {
    auto f = Form();
    testsupport::RemoveTree(ConfigFolder());
    testsupport::WriteFileBytes(ConfigFolder().substr(0, ConfigFolder().size() - 1), "x");
    Fill(*f, "EA1ABC", "pw");
    Answer(Ok("nope"));
    f->btnConectar->click();
    ASSERT_EQ(dialogs_->Seen().size(), 1u);
    EXPECT_EQ(dialogs_->Seen()[0].text.rfind("Error al escribir archivo: Could not create directory", 0), 0u);
    EXPECT_EQ(LogOf(*f), "\n" + kReady + kConnecting + "❌ API: nope\n");
}

TEST_F(RelayTest, PortHeldByAnotherProgramFailsTheStartAndLeavesNothingOpen) {
    std::vector<int> families{AF_INET};
    if (HasIpv6()) families.push_back(AF_INET6);
    for (int family : families) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto f = Form();
        Fill(*f, "EA1ABC", "pw");
        Answer(Ok("ok"));
        {
            testsupport::HeldUdpPort holder(family, kPort);
            ASSERT_TRUE(holder.Held());
            f->btnConectar->click();
            EXPECT_TRUE(LogOf(*f).ends_with(kConnecting + "⚠️ Error Red: Could not bind socket.\n")) << LogOf(*f);
            EXPECT_FALSE(f->IdUDPServer1.Active());
            EXPECT_EQ(f->StaticText1->text().toStdString(), "DESCONECTADO");
            // No socket of the attempt stays open: both families are free.
            EXPECT_EQ(testsupport::HeldUdpPort(AF_INET, kPort).Held(), family != AF_INET);
        }
        // Once the port is free the next click connects.
        f->btnConectar->click();
        EXPECT_TRUE(f->IdUDPServer1.Active());
        EXPECT_TRUE(LogOf(*f).ends_with(kConnected));
    }
}

TEST_F(RelayTest, DeliveryOutcomes) {
    auto f = Form();
    Fill(*f, " EA1ABC ", "pw", "AWD");
    const std::string record = "<CALL:5>EA1XY <BAND:3>20M\r\n<EOR>";
    struct Row {
        const char *name;
        std::optional<std::string> reply;
        bool pending;
    } rows[] = {
        {"2xx with an error body", Ok("ERROR: rejected"), false},
        {"status 500", HttpsTestService::Reply(500, "Internal Server Error", ""), true},
        {"connection closed unanswered", std::nullopt, true},
    };
    const std::string log = LogOf(*f);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::RemoveTree(PendingPath());
        const size_t before = QsoPosts().size();
        Answer(Ok("ok"), row.reply);
        TForm1TestAccess::EnviarQSOaAPI(*f, record);
        const auto posts = QsoPosts();
        ASSERT_EQ(posts.size(), before + 1);
        EXPECT_EQ(posts.back().Field("indicativo"), " EA1ABC ");
        EXPECT_EQ(posts.back().Field("password"), "pw");
        EXPECT_EQ(posts.back().Field("codigo"), "AWD");
        EXPECT_EQ(posts.back().Field("qso_adif"), record);
        EXPECT_EQ(ReadFileBytes(PendingPath()), row.pending ? record + "\r\n" : "");
    }
    // Nobody listening: straight to the pending file, after the others.
    auto down = MakeForm(RefusingUrl());
    TForm1TestAccess::EnviarQSOaAPI(*down, "r1");
    TForm1TestAccess::EnviarQSOaAPI(*down, "r2");
    EXPECT_EQ(ReadFileBytes(PendingPath()), record + "\r\nr1\r\nr2\r\n");
    EXPECT_EQ(LogOf(*f), log);
    EXPECT_TRUE(dialogs_->Seen().empty());
}

TEST_F(RelayTest, DeliveryGivesUpOnASilentServiceAndCountsTheRedirectLimitAsDelivered) {
    auto f = Form();
    Fill(*f, "EA1ABC", "pw");
    f->IdHTTP1.IoTimeout = std::chrono::milliseconds(300);
    f->IdHTTP1.TotalTimeout = std::chrono::milliseconds(1000);
    testsupport::RemoveTree(PendingPath());

    Answer(Ok("ok"), HttpsTestService::kNeverAnswer);
    TForm1TestAccess::EnviarQSOaAPI(*f, "silent");
    EXPECT_EQ(ReadFileBytes(PendingPath()), "silent\r\n");

    // Every reply redirects: the 15th ends the post as delivered, nothing kept.
    Answer(Ok("ok"), HttpsTestService::Reply(302, "Found", "", {{"Location", "/api/recibir/qso"}}));
    const size_t before = QsoPosts().size();
    TForm1TestAccess::EnviarQSOaAPI(*f, "redirected");
    EXPECT_EQ(QsoPosts().size(), before + 15);
    EXPECT_EQ(ReadFileBytes(PendingPath()), "silent\r\n");

    auto nowhere = MakeForm("https://nohost..invalid");
    TForm1TestAccess::EnviarQSOaAPI(*nowhere, "unresolved");
    EXPECT_EQ(ReadFileBytes(PendingPath()), "silent\r\nunresolved\r\n");
    EXPECT_TRUE(dialogs_->Seen().empty());
}

TEST_F(RelayTest, RecordNeitherDeliveredNorKeptIsNamedInTheLog) {
    auto f = MakeForm(RefusingUrl());
    platform::ForceDirectories(PendingPath());  // a folder in the file's place
    const std::string log = LogOf(*f);
    try {
        TForm1TestAccess::EnviarQSOaAPI(*f, "<CALL:2>X");
        ADD_FAILURE() << "no exception";
    } catch (const platform::EFCreateError &e) {
        EXPECT_EQ(LogOf(*f), log + "⚠️ QSO no guardado: " + e.what() + "\n");
        EXPECT_EQ(std::string(e.what()).rfind("Unable to create file \"" + PendingPath() + "\"", 0), 0u);
    }
}

// The record's line is scrolled into view only once its post is over; it must
// be, however the post ends, before the window paints again.
TEST_F(RelayTest, RecordLineIsShownWhenItsPostEndsDeliveredOrNot) {
    Answer(Ok("ok"), Ok(""));
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "delivered" : "neither delivered nor kept");
        auto f = delivered ? Form() : MakeForm(RefusingUrl());
        if (!delivered) platform::ForceDirectories(PendingPath());  // a folder in the file's place
        f->show();
        for (int i = 0; i < 40; ++i) f->AppendLog("line " + std::to_string(i));
        QScrollBar *bar = f->memoLog->verticalScrollBar();
        bar->setValue(0);  // the operator scrolled up
        const std::string before = LogOf(*f);
        try {
            TForm1TestAccess::ActualizarLog(*f, "<CALL:2>X");
            EXPECT_TRUE(delivered);
        } catch (const platform::EFCreateError &) {
            EXPECT_FALSE(delivered);
        }
        const std::string added = testsupport::MaskLogTimes(LogOf(*f).substr(before.size()));
        EXPECT_EQ(added.rfind("[t] QSO OK.\n", 0), 0u) << added;
        EXPECT_TRUE(f->memoLog->textCursor().atEnd());
        EXPECT_TRUE(f->memoLog->viewport()->rect().contains(f->memoLog->cursorRect()));
        testsupport::RemoveTree(PendingPath());
    }
}

TEST_F(RelayTest, AdifTagTest) {
    auto f = MakeForm();
    const std::pair<const char *, bool> adif[] = {
        {"<CALL:5>EA1AB", true},         {"<call:5>ea1ab", true},      {"<cAlL:5>EA1AB", true},
        {"<COMMENT:9>see <CALL", true},  {"<CALLSIGN:3>X", true},      {"<CAL L:5>EA1AB", false},
        {"<CAL", false},                 {"<CALl", true},              {"<ÇALL:5>EA1AB", false},
        {"", false},                     {"CALL:5 EA1AB", false},      {"<\xef\xbc\xa3" "ALL", false},
    };
    for (const auto &[text, ok] : adif) EXPECT_EQ(TForm1TestAccess::EsADIFValido(*f, text), ok) << text;
}

TEST_F(RelayTest, DatagramsAreLoggedAndDeliveredAsReceived) {
    auto f = Form();
    Connect(*f);
    const std::string afterConnect = LogOf(*f);

    // Not a record, then a record: only the record is logged and posted, and
    // in order, so the first was seen and dropped.
    SendDatagram("<CAL L:5>EA1AB <EOR>");
    SendDatagram("<call:6>EA1ÁÑ <eor>");
    ASSERT_TRUE(WaitForQsoPosts(1));
    // Bytes that are not UTF-8 arrive as U+FFFD; the tag is still found.
    SendDatagram("\xff<CALL:2>X\xc3");
    ASSERT_TRUE(WaitForQsoPosts(2));
    auto posts = QsoPosts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].Field("qso_adif"), "<call:6>EA1ÁÑ <eor>");
    EXPECT_EQ(posts[1].Field("qso_adif"), "\xEF\xBF\xBD<CALL:2>X\xEF\xBF\xBD");
    EXPECT_EQ(posts[0].Field("indicativo"), "EA1ABC");

    const std::string added = LogOf(*f).substr(afterConnect.size());
    EXPECT_EQ(testsupport::MaskLogTimes(added), "[t] QSO OK.\n[t] QSO OK.\n") << added;

    // An empty datagram changes nothing visible but is taken in.
    SendDatagram("");
    EXPECT_TRUE(WaitFor([&] { return TForm1TestAccess::UltimosDatos(*f).empty(); }));
    EXPECT_EQ(QsoLines(*f), 2u);
    EXPECT_FALSE(platform::FileExists(PendingPath()));
}

TEST_F(RelayTest, DatagramsOnBothFamiliesEachKeepTheirOwnText) {
    if (!HasIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
    auto f = Form();
    Connect(*f);
    ASSERT_EQ(f->IdUDPServer1.ThreadCount(), 2u);
    std::thread a([] { SendDatagram("<CALL:4>V4V4", AF_INET); });
    std::thread b([] { SendDatagram("<CALL:4>V6V6", AF_INET6); });
    a.join();
    b.join();
    ASSERT_TRUE(WaitForQsoPosts(2));
    std::vector<std::string> texts;
    for (auto &p : QsoPosts()) texts.push_back(p.Field("qso_adif"));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"<CALL:4>V4V4", "<CALL:4>V6V6"}));
    EXPECT_EQ(QsoLines(*f), 2u);
}

// A disconnect posts nothing of the backlog: each record queued at the click
// (and each still waiting in a socket) gets its line and is kept, in arrival
// order, as if its post had failed; then the disconnect's own line.
TEST_F(RelayTest, DisconnectLogsAndKeepsTheBacklogUnpostedBeforeItsLine) {
    auto f = Form();
    Connect(*f);
    testsupport::RemoveTree(PendingPath());
    const std::string afterConnect = LogOf(*f);
    // The main thread is busy here, so the records wait in the queue.
    std::string expectedFile, expectedLog;
    {
        HandOverWatch watch;
        for (int i = 0; i < 30; ++i) {
            const std::string record = "<CALL:4>LAST <N:2>" + std::to_string(10 + i);
            SendDatagram(record);
            if (i == 5) SendDatagram("not a record");
            expectedFile += record + "\r\n";
            expectedLog += "[t] QSO OK.\n";
        }
        ASSERT_TRUE(watch.WaitQueued(5));
    }
    f->btnConectar->click();
    const std::string added = LogOf(*f).substr(afterConnect.size());
    EXPECT_EQ(testsupport::MaskLogTimes(added), expectedLog + kDisconnected) << added;
    EXPECT_TRUE(QsoPosts().empty());
    EXPECT_EQ(ReadFileBytes(PendingPath()), expectedFile);
    EXPECT_EQ(f->StaticText1->text().toStdString(), "DESCONECTADO");
    EXPECT_FALSE(platform::handover::CheckSynchronize(0)) << "nothing is left queued";
}

// A sender that keeps sending on one family cannot hold a disconnect open:
// every socket is told to stop at once and both are free at once.
TEST_F(RelayTest, DisconnectIsQuickWhileASenderKeepsSending) {
    if (!HasIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
    auto f = Form();
    Connect(*f);
    testsupport::RemoveTree(PendingPath());
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread stream([&] {
        while (sending.load()) {
            const std::string record = "<CALL:6>STREAM <N:6>" + std::to_string(100000 + sent.load());
            if (testsupport::SendLoopbackDatagram(AF_INET6, kPort, record) > 0) sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return sent.load() > 50; }));
    const auto begin = std::chrono::steady_clock::now();
    f->btnConectar->click();
    const auto took = std::chrono::steady_clock::now() - begin;
    sending = false;
    stream.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(testsupport::HeldUdpPort(AF_INET, kPort).Held()) << "the IPv4 port is free again";
    EXPECT_TRUE(testsupport::HeldUdpPort(AF_INET6, kPort).Held()) << "the IPv6 port is free again";
    EXPECT_TRUE(LogOf(*f).ends_with(kDisconnected));
    // Every record sent before the click is posted or kept, none twice.
    std::set<std::string> seen;
    size_t total = 0;
    for (auto &p : QsoPosts()) seen.insert(p.Field("qso_adif")), ++total;
    std::istringstream pending(ReadFileBytes(PendingPath()));
    for (std::string line; std::getline(pending, line);) seen.insert(line.substr(0, line.size() - 1)), ++total;
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(QsoLines(*f), total);
}

// Any close ends the intake at once, before the window goes: the port is
// free, no post starts after it (not even from a wake-up already waiting in
// the event loop), and the queued records are kept, unlogged. The window's
// teardown does the same when no close came first.
TEST_F(RelayTest, CloseKeepsQueuedAndWaitingRecordsUnpostedAndFreesThePort) {
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "close" : "teardown");
        auto f = Form();
        Connect(*f);
        testsupport::RemoveTree(PendingPath());
        const std::string log = LogOf(*f);
        // The main thread is busy: some records are queued, the last ones may
        // still wait in the socket when the window goes; none is posted.
        std::string expected;
        for (int i = 0; i < 40; ++i) {
            const std::string record = "<CALL:5>CLOSE <N:2>" + std::to_string(10 + i);
            SendDatagram(record);
            expected += record + "\r\n";
            if (i == 20) SendDatagram("not a record");
        }
        const auto begin = std::chrono::steady_clock::now();
        if (byClose) {
            f->show();
            f->close();
            EXPECT_TRUE(testsupport::HeldUdpPort(AF_INET, kPort).Held()) << "the port is free before the window goes";
            EXPECT_EQ(LogOf(*f), log) << "nothing logged";
            QApplication::processEvents();  // the wake-ups already waiting
        }
        f.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        EXPECT_TRUE(QsoPosts().empty());
        EXPECT_EQ(ReadFileBytes(PendingPath()), expected);
        EXPECT_TRUE(testsupport::HeldUdpPort(AF_INET, kPort).Held());  // the port is free again
    }
}

// A record that can be neither delivered nor kept at a stop still leaves a
// trace: a disconnect names it in the log; at close the log is gone, so the
// standard error stream names it with the record.
TEST_F(RelayTest, RecordThatCannotBeKeptAtAStopIsNamed) {
    const std::string record = "<CALL:5>LOSTX <EOR>";
    for (const bool atClose : {false, true}) {
        SCOPED_TRACE(atClose ? "close" : "disconnect");
        auto f = Form();
        Connect(*f);
        testsupport::RemoveTree(PendingPath());
        platform::ForceDirectories(PendingPath());  // a folder in the file's place
        const std::string log = LogOf(*f);
        {
            HandOverWatch watch;
            SendDatagram(record);
            ASSERT_TRUE(watch.WaitQueued());
        }
        if (atClose) {
            ::testing::internal::CaptureStderr();
            f.reset();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("⚠️ QSO no guardado: Unable to create file"), std::string::npos) << err;
            EXPECT_NE(err.find(record), std::string::npos) << err;
        } else {
            f->btnConectar->click();
            const std::string added = testsupport::MaskLogTimes(LogOf(*f).substr(log.size()));
            EXPECT_EQ(added.rfind("[t] QSO OK.\n⚠️ QSO no guardado: Unable to create file", 0), 0u) << added;
            EXPECT_TRUE(added.ends_with(kDisconnected)) << added;
        }
        EXPECT_TRUE(QsoPosts().empty());
        testsupport::RemoveTree(PendingPath());
    }
}

// What the system drops for a full receive buffer is told in the log, and
// with the records taken in it accounts for everything sent.
TEST_F(RelayTest, DatagramsDroppedBySystemAreLogged) {
    auto f = Form();
    Connect(*f);
    testsupport::RemoveTree(PendingPath());
    const std::string log = LogOf(*f);
    // The listener waits for room after one record, so the socket overflows.
    platform::handover::SetQueueLimit(1);
    constexpr int Sent = 3000;
    const std::string record = "<CALL:4>DROP " + std::string(8000, 'x');  // 3000 x 8 KB: more than the buffer holds
    for (int i = 0; i < Sent; ++i) SendDatagram(record);
    f->btnConectar->click();
    platform::handover::SetQueueLimit(platform::handover::DefaultQueueLimit);

    const std::string added = testsupport::MaskLogTimes(LogOf(*f).substr(log.size()));
    const std::string dropLine = "⚠️ Datagramas perdidos por el sistema: ";
    long dropped = 0;
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(dropLine, 0) == 0) dropped += std::stol(line.substr(dropLine.size()));
    EXPECT_GT(dropped, 0) << added.substr(0, 300);
    EXPECT_EQ(QsoLines(*f) + size_t(dropped), size_t(Sent));
    EXPECT_TRUE(added.ends_with(kDisconnected));
}

// More records than a socket buffer holds arrive over both families while
// the main thread is busy; each is then delivered or kept, once, in the
// order of arrival.
TEST_F(RelayTest, BurstIsDeliveredOrKeptWholeAndInOrder) {
    if (!HasIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
    auto f = Form();
    Connect(*f);
    testsupport::RemoveTree(PendingPath());
    {
        std::lock_guard<std::mutex> g(lock_);
        qso_.reset();
    }
    // Every seventh record is refused and kept.
    service_.SetHandler([](const RecordedRequest &r) -> std::optional<std::string> {
        if (r.target == "/api/recibir/qso" && r.Field("qso_adif").ends_with("7 <EOR>"))
            return HttpsTestService::Reply(503, "Service Unavailable", "");
        return Ok("");
    });
    constexpr int Chunks = 12, PerChunk = 50;
    std::vector<std::string> sent;
    {
        HandOverWatch watch;
        for (int c = 0; c < Chunks; ++c) {
            const int family = c % 2 ? AF_INET6 : AF_INET;
            for (int i = 0; i < PerChunk; ++i) {
                sent.push_back("<CALL:5>BURST <N:4>" + std::to_string(1000 + c * PerChunk + i) + " <EOR>");
                SendDatagram(sent.back(), family);
            }
            // Paced only by the listeners, never by the busy main thread.
            ASSERT_TRUE(watch.WaitQueued(int(sent.size())));
        }
    }
    std::vector<std::string> delivered, kept;
    ASSERT_TRUE(WaitFor(
        [&] {
            delivered.clear();
            for (auto &p : QsoPosts()) delivered.push_back(p.Field("qso_adif"));
            return delivered.size() == sent.size() && QsoLines(*f) == sent.size();
        },
        120000));
    std::istringstream pending(ReadFileBytes(PendingPath()));
    for (std::string line; std::getline(pending, line);) kept.push_back(line.substr(0, line.size() - 1));

    std::vector<std::string> wantKept;
    for (const std::string &r : sent)
        if (r.ends_with("7 <EOR>")) wantKept.push_back(r);
    EXPECT_TRUE(delivered == sent) << "every record posted once, in order";
    EXPECT_TRUE(kept == wantKept) << "the refused ones kept once, in order";
}

// Between two records the main thread goes back to its event loop, so the
// window repaints and takes clicks during a burst.
TEST_F(RelayTest, EventLoopRunsBetweenTwoRecords) {
    auto f = Form();
    Connect(*f);
    {
        HandOverWatch watch;
        for (int i = 0; i < 5; ++i) SendDatagram("<CALL:4>LOOP" + std::to_string(i));
        ASSERT_TRUE(watch.WaitQueued(5));
    }
    std::vector<size_t> seen;  // posts made so far, each time a timer fires
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (seen.empty() || seen.back() != QsoPosts().size()) seen.push_back(QsoPosts().size());
    });
    timer.start();
    ASSERT_TRUE(WaitForQsoPosts(5));
    ASSERT_TRUE(WaitFor([&] { return seen.back() == 5; }));
    if (seen.front() == 0) seen.erase(seen.begin());  // the first may run before the timer
    EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3, 4, 5}));
}
