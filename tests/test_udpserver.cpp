#include "platform/udpserver.h"
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/handover.h"

namespace ho = platform::handover;
using platform::TIdUDPServer;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr int RelayPort = 12060;

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string S(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A plain socket bound the way another program would hold the port; -1 when
// the bind fails.
int Hold(int family, int port) { return testsupport::BindWildcardUdp(family, static_cast<uint16_t>(port)); }

bool PortFree(int family, int port) {
    int fd = Hold(family, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Sends one datagram to the loopback address of the family.
void Send(int family, int port, const Bytes &data) {
    const std::string_view bytes(reinterpret_cast<const char *>(data.data()), data.size());
    ASSERT_EQ(testsupport::SendLoopbackDatagram(family, static_cast<uint16_t>(port), bytes), ssize_t(data.size()));
}

size_t OpenFdCount() {
    size_t n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

const char *FamilyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// Collects what the read handler gets, on the listener threads.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> got;

    TIdUDPServer::ReadHandler Handler() {
        return [this](const Bytes &data) {
            {
                std::lock_guard<std::mutex> g(lock);
                got.push_back(data);
            }
            changed.notify_all();
            if (S(data) == "throw") throw platform::Exception("handler failure");
        };
    }
    std::vector<Bytes> WaitFor(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, 10s, [&] { return got.size() >= n; });
        return got;
    }
};

// A handler that hands every datagram to the main thread, as the relay does
// (queued, or waiting until it has run), and counts the hand-overs queued.
class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ho::SetMainThread();
        ho::SetWakeUp([this] { queued.fetch_add(1); });
    }
    void TearDown() override {
        ho::SetWakeUp(nullptr);
        ho::SetQueueLimit(ho::DefaultQueueLimit);
    }

    TIdUDPServer::ReadHandler Handler(bool waitForIt = false) {
        return [this, waitForIt](const Bytes &data) {
            std::string text = S(data);
            auto work = [this, text] { processed.push_back(text); };
            if (waitForIt)
                ho::Synchronize(work);
            else
                ho::Queue(work, text.size());
        };
    }
    void WaitQueued(int n) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (queued.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(queued.load(), n);
    }
    void PumpUntil(size_t n) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (processed.size() < n && std::chrono::steady_clock::now() < until) ho::CheckSynchronize(10);
        ASSERT_EQ(processed.size(), n);
    }
    std::atomic<int> queued{0};
    std::vector<std::string> processed;  // main thread only
};

TEST(UdpServer, BothFamiliesDeliverExactlyTheDatagramsBytes) {
    Inbox inbox;
    TIdUDPServer server;
    server.DefaultPort = RelayPort;
    server.OnUDPRead = inbox.Handler();
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    ASSERT_EQ(server.BindingCount(), 2u) << "this machine has IPv6";
    EXPECT_EQ(server.ThreadCount(), 2u);
    EXPECT_EQ(server.BindingPorts(), (std::vector<int>{RelayPort, RelayPort}));

    Bytes full(TIdUDPServer::BufferSize), binary = {0, 'x', 0xff, 0xef, 0xbb, 0xbf, '\r', '\n', 0};
    for (size_t i = 0; i < full.size(); ++i) full[i] = std::uint8_t(i % 251);
    const std::vector<Bytes> sent = {
        {},                                    // empty: valid, zero length
        Bytes(TIdUDPServer::BufferSize + 1, 'A'),  // one byte too long: dropped whole
        full,                                  // exactly the buffer
        Bytes(60000, 'B'),                     // far too long: dropped whole
        binary,                                // NUL, 0xFF, a BOM, CR LF: untouched
        B("throw"),                            // the handler fails: the thread goes on
        B("after"),
    };
    const std::vector<Bytes> expected = {{}, full, binary, B("throw"), B("after")};

    size_t total = 0;
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(FamilyName(family));
        for (const Bytes &d : sent) Send(family, RelayPort, d);
        total += expected.size();
        std::vector<Bytes> got = inbox.WaitFor(total);
        ASSERT_EQ(got.size(), total);
        std::vector<Bytes> mine(got.end() - expected.size(), got.end());
        EXPECT_TRUE(mine == expected);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inbox.WaitFor(0).size(), total) << "nothing more arrives";
}

class PortHeld : public ::testing::TestWithParam<int> {};

TEST_P(PortHeld, StartFailsClosesEverySocketAndLaterSucceeds) {
    const int family = GetParam();
    TIdUDPServer server;
    server.DefaultPort = RelayPort;
    int holder = Hold(family, RelayPort);
    ASSERT_GE(holder, 0);
    const size_t fdsBefore = OpenFdCount();

    try {
        server.SetActive(true);
        FAIL() << "the start succeeded";
    } catch (const platform::EIdCouldNotBindSocket &e) {
        EXPECT_STREQ(e.what(), "Could not bind socket.");
    }
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.ThreadCount(), 0u);
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "a socket of the failed start stayed open";

    ::close(holder);
    EXPECT_TRUE(PortFree(AF_INET, RelayPort));
    EXPECT_TRUE(PortFree(AF_INET6, RelayPort));

    server.SetActive(true);  // the port is free again: the next attempt succeeds
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.ThreadCount(), 2u);
    EXPECT_EQ(Hold(family, RelayPort), -1);
}

INSTANTIATE_TEST_SUITE_P(Family, PortHeld, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return std::string(FamilyName(info.param)); });

TEST(UdpServer, StopFreesThePortAndTheNextStartReopensTheSameBindings) {
    Inbox inbox;
    TIdUDPServer server;
    server.DefaultPort = RelayPort;
    server.OnUDPRead = inbox.Handler();
    server.SetActive(false);  // writing the current value does nothing
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.BindingCount(), 0u);

    server.SetActive(true);
    server.SetActive(true);
    EXPECT_EQ(server.ThreadCount(), 2u);
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.ThreadCount(), 0u);
    EXPECT_EQ(server.BindingCount(), 2u) << "bindings stay after the stop";
    EXPECT_TRUE(PortFree(AF_INET, RelayPort));
    EXPECT_TRUE(PortFree(AF_INET6, RelayPort));

    // A binding keeps the port it was created with.
    server.DefaultPort = RelayPort + 1;
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BindingPorts(), (std::vector<int>{RelayPort, RelayPort}));
    Send(AF_INET, RelayPort, B("again"));
    Send(AF_INET6, RelayPort, B("again6"));
    std::vector<Bytes> got = inbox.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
}

// Runs `body` in a forked child whose socket() calls for `family` (AF_UNSPEC:
// every family) fail with `err`, as on a system without that protocol or
// without descriptors left; the child's exit code is the result (0: good).
void InChildWithoutSockets(int family, int err, int (*body)()) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint32_t any = family == AF_UNSPEC ? 1 : 0;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // low half on x86-64
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(family), 2, 0),
            BPF_STMT(BPF_LD | BPF_W | BPF_IMM, any),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(77);
        int rc = 99;  // nothing may leave the child: it would go on running tests
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UdpServer, SocketThatCannotBeOpenedGivesTheSocketError) {
    InChildWithoutSockets(AF_UNSPEC, EMFILE, [] {
        TIdUDPServer server;
        server.DefaultPort = RelayPort;
        try {
            server.SetActive(true);
            return 11;
        } catch (const platform::EIdSocketError &e) {
            if (e.Message() != "Socket Error # 10024\r\nToo many open files.") return 12;
            if (e.LastError() != 10024) return 13;
        } catch (...) {
            return 14;
        }
        return server.Active() || server.ThreadCount() != 0 ? 15 : 0;
    });
}

TEST(UdpServer, WithoutIPv6OneSocketAndOneThreadInEveryStart) {
    InChildWithoutSockets(AF_INET6, EAFNOSUPPORT, [] {
        Inbox inbox;
        TIdUDPServer server;
        server.DefaultPort = RelayPort;
        server.OnUDPRead = inbox.Handler();
        for (int round = 0; round < 2; ++round) {
            server.SetActive(true);
            if (!server.Active() || server.BindingCount() != 1 || server.ThreadCount() != 1) return 20 + round;
            Send(AF_INET, RelayPort, B("v4"));
            if (inbox.WaitFor(round + 1).size() != size_t(round + 1)) return 30 + round;
            server.SetActive(false);
        }
        return 0;
    });
}

// The stop, on the main thread, runs the hand-over that a listener thread
// waits for, so neither waits for the other; a datagram still waiting in the
// socket reached the machine before the stop and is taken in, not discarded.
class StopWhileHandingOver : public HandOverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopWhileHandingOver, RunsTheWaitingHandOverAndTakesInWhatWaitsInTheSocket) {
    const bool byDestructor = GetParam();
    auto server = std::make_unique<TIdUDPServer>();
    server->DefaultPort = RelayPort;
    server->OnUDPRead = Handler(true);
    server->SetActive(true);

    Send(AF_INET, RelayPort, B("first"));
    WaitQueued(1);
    Send(AF_INET, RelayPort, B("second"));  // waits in the socket behind "first"
    EXPECT_TRUE(processed.empty());

    auto begin = std::chrono::steady_clock::now();
    if (byDestructor)
        server.reset();
    else
        server->SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(processed, (std::vector<std::string>{"first", "second"}));
    if (!byDestructor) {
        EXPECT_FALSE(server->Active());
    }
    EXPECT_FALSE(ho::CheckSynchronize(0)) << "nothing is handed over after the stop";

    // A new start gets only what is sent from now on.
    TIdUDPServer again;
    again.DefaultPort = RelayPort;
    again.OnUDPRead = Handler();
    again.SetActive(true);
    Send(AF_INET, RelayPort, B("third"));
    PumpUntil(3);
    EXPECT_EQ(processed, (std::vector<std::string>{"first", "second", "third"}));
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWhileHandingOver, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Destructor" : "SetActiveFalse"); });

// While the main thread is busy, the listeners keep taking datagrams off
// their sockets into the queue: far more than a socket buffer would hold
// arrive, and each is processed once, in its family's order.
TEST_F(HandOverTest, ListenersKeepReadingWhileTheMainThreadIsBusy) {
    TIdUDPServer server;
    server.DefaultPort = RelayPort;
    server.OnUDPRead = Handler();
    server.SetActive(true);

    constexpr int Rounds = 30, PerRound = 100;  // per family
    int sent = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (int family : {AF_INET, AF_INET6})
            for (int i = 0; i < PerRound; ++i)
                Send(family, RelayPort, B(std::string(FamilyName(family)) + " " + std::to_string(round * PerRound + i)));
        sent += 2 * PerRound;
        // Paced only by the listeners themselves, never by the main thread.
        ASSERT_NO_FATAL_FAILURE(WaitQueued(sent));
    }
    EXPECT_TRUE(processed.empty());

    PumpUntil(size_t(sent));
    for (int family : {AF_INET, AF_INET6}) {
        const std::string prefix = std::string(FamilyName(family)) + " ";
        std::vector<std::string> mine, expected;
        for (const std::string &t : processed)
            if (t.rfind(prefix, 0) == 0) mine.push_back(t);
        for (int i = 0; i < Rounds * PerRound; ++i) expected.push_back(prefix + std::to_string(i));
        EXPECT_TRUE(mine == expected) << FamilyName(family);
    }
    server.SetActive(false);
    EXPECT_EQ(processed.size(), size_t(sent));
}

// At the queue's bound a listener stops reading until the main thread makes
// room; what comes meanwhile waits in its socket and is not lost.
TEST_F(HandOverTest, ListenerWaitsWhileTheQueueIsFull) {
    const std::string text = "datagram 00";
    ho::SetQueueLimit(3 * (text.size() + ho::QueueEntryOverhead));
    TIdUDPServer server;
    server.DefaultPort = RelayPort;
    server.OnUDPRead = Handler();
    server.SetActive(true);

    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(text.substr(0, text.size() - 2) + char('0' + i / 10) + char('0' + i % 10));
        Send(AF_INET, RelayPort, B(sent.back()));
    }
    WaitQueued(3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(queued.load(), 3) << "a full queue takes nothing more";

    EXPECT_TRUE(ho::RunNext()) << "more are queued";
    EXPECT_EQ(processed, (std::vector<std::string>{sent[0]}));
    WaitQueued(4);  // room for one more

    PumpUntil(sent.size());
    EXPECT_EQ(processed, sent);
}

}  // namespace
