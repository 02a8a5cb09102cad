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

// A server with `handler`, on `port` (0: one the system picks, the same for
// both families); started unless `start` is false.
std::unique_ptr<TIdUDPServer> Server(TIdUDPServer::ReadHandler handler, int port = 0, bool start = true) {
    auto server = std::make_unique<TIdUDPServer>();
    server->DefaultPort = port;
    server->OnUDPRead = std::move(handler);
    if (start) server->SetActive(true);
    return server;
}

// The port the server's bindings hold.
int PortOf(const TIdUDPServer &server) { return server.BindingPorts().at(0); }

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

// A handler that hands every datagram to the main thread, as the relay does,
// and counts the hand-overs queued.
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

    TIdUDPServer::ReadHandler Handler() {
        return [this](const Bytes &data) {
            std::string text = S(data);
            ho::Queue([this, text] { processed.push_back(text); }, text.size());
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
    auto server = Server(inbox.Handler());
    ASSERT_TRUE(server->Active());
    ASSERT_EQ(server->BindingCount(), 2u) << "this machine has IPv6";
    EXPECT_EQ(server->ThreadCount(), 2u);
    const int port = PortOf(*server);
    EXPECT_GT(port, 0);
    EXPECT_EQ(server->BindingPorts(), (std::vector<int>{port, port}));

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
        for (const Bytes &d : sent) Send(family, port, d);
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
    int holder = Hold(family, 0);
    ASSERT_GE(holder, 0);
    sockaddr_storage held{};
    socklen_t heldLen = sizeof held;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&held), &heldLen), 0);
    const int port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&held)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&held)->sin_port);
    auto server = Server(nullptr, port, false);
    TIdUDPServer &s = *server;
    const size_t fdsBefore = OpenFdCount();

    try {
        s.SetActive(true);
        FAIL() << "the start succeeded";
    } catch (const platform::EIdCouldNotBindSocket &e) {
        EXPECT_STREQ(e.what(), "Could not bind socket.");
    }
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.ThreadCount(), 0u);
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "a socket of the failed start stayed open";

    ::close(holder);
    EXPECT_TRUE(PortFree(AF_INET, port));
    EXPECT_TRUE(PortFree(AF_INET6, port));

    s.SetActive(true);  // the port is free again: the next attempt succeeds
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.ThreadCount(), 2u);
    EXPECT_EQ(Hold(family, port), -1);
}

INSTANTIATE_TEST_SUITE_P(Family, PortHeld, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return std::string(FamilyName(info.param)); });

TEST(UdpServer, StopFreesThePortAndTheNextStartReopensTheSameBindings) {
    Inbox inbox;
    auto owned = Server(inbox.Handler(), 0, false);
    TIdUDPServer &server = *owned;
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
    const int port = PortOf(server);
    EXPECT_TRUE(PortFree(AF_INET, port));
    EXPECT_TRUE(PortFree(AF_INET6, port));

    // A binding keeps the port it was created with.
    server.DefaultPort = port + 1;
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BindingPorts(), (std::vector<int>{port, port}));
    Send(AF_INET, port, B("again"));
    Send(AF_INET6, port, B("again6"));
    std::vector<Bytes> got = inbox.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
}

// Runs `body` in a forked child whose calls of system call `call` fail with
// `err` (all of them, or with `arg0` < 0 only those whose first argument is
// `arg0`), as on a system without a protocol, descriptors or threads left;
// the child's exit code is the result (0: good).
void InChildWithFailingCall(long call, long arg0, int err, int (*body)()) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint32_t any = arg0 < 0 ? 1 : 0;
        const auto family = static_cast<std::uint32_t>(arg0 < 0 ? 0 : arg0);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // low half on x86-64
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 2, 0),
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

// socket() of `family` (AF_UNSPEC: every family) fails with `err`.
void InChildWithoutSockets(int family, int err, int (*body)()) {
    InChildWithFailingCall(__NR_socket, family == AF_UNSPEC ? -1 : family, err, body);
}

TEST(UdpServer, SocketThatCannotBeOpenedGivesTheSocketError) {
    InChildWithoutSockets(AF_UNSPEC, EMFILE, [] {
        auto owned = Server(nullptr, 0, false);
        TIdUDPServer &server = *owned;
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
        auto owned = Server(inbox.Handler(), 0, false);
        TIdUDPServer &server = *owned;
        for (int round = 0; round < 2; ++round) {
            server.SetActive(true);
            if (!server.Active() || server.BindingCount() != 1 || server.ThreadCount() != 1) return 20 + round;
            Send(AF_INET, PortOf(server), B("v4"));
            if (inbox.WaitFor(round + 1).size() != size_t(round + 1)) return 30 + round;
            server.SetActive(false);
        }
        return 0;
    });
}

// The stop tells every listener to stop at once; each takes in what already
// waits in its socket (it reached the machine before the stop), even while
// the queue is full, and closes the socket. The stop runs no hand-over, and a
// sender that keeps sending cannot hold it open.
class StopWhileQueueFull : public HandOverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopWhileQueueFull, DrainsEverySocketIntoTheQueueAndClosesThemAllAtOnce) {
    const bool byDestructor = GetParam();
    ho::SetQueueLimit(2 * (8 + ho::QueueEntryOverhead));
    auto server = Server(Handler());
    const int port = PortOf(*server);

    std::vector<std::string> sent[2];
    for (int i = 0; i < 20; ++i)
        for (int f = 0; f < 2; ++f) {
            sent[f].push_back(std::string(f ? "v6 " : "v4 ") + std::to_string(10 + i));
            Send(f ? AF_INET6 : AF_INET, port, B(sent[f].back()));
        }
    WaitQueued(2);  // the queue is full; the rest waits in the sockets

    std::atomic<bool> sending{true};
    std::thread stream([&] {
        while (sending.load()) {
            (void)testsupport::SendLoopbackDatagram(AF_INET6, static_cast<uint16_t>(port), "stream");
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    if (byDestructor)
        server.reset();
    else
        server->SetActive(false);
    const auto took = std::chrono::steady_clock::now() - begin;
    sending = false;
    stream.join();
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(processed.empty()) << "the stop runs no hand-over";
    EXPECT_TRUE(PortFree(AF_INET, port));
    EXPECT_TRUE(PortFree(AF_INET6, port));

    ho::CheckSynchronize(0);
    for (int f = 0; f < 2; ++f) {
        std::vector<std::string> mine;
        for (const std::string &t : processed)
            if (t.rfind(f ? "v6 " : "v4 ", 0) == 0) mine.push_back(t);
        EXPECT_TRUE(mine == sent[f]) << (f ? "IPv6" : "IPv4");
    }
    EXPECT_FALSE(ho::CheckSynchronize(0)) << "nothing is handed over after the stop";
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWhileQueueFull, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Destructor" : "SetActiveFalse"); });

// Datagrams the system drops for a full receive buffer are counted: the drop
// handler hears of each loss, before the next datagram or at the stop, so
// what it reports and what arrives add up to what was sent.
TEST_F(HandOverTest, DatagramsDroppedBySystemAreReported) {
    ho::SetQueueLimit(1);  // the listener waits for room after one datagram
    auto server = Server(Handler(), 0, false);
    std::atomic<std::uint64_t> reported{0};
    std::atomic<int> reports{0};
    server->OnDropped = [&](std::uint32_t lost) {
        reported.fetch_add(lost);
        reports.fetch_add(1);
    };
    server->SetActive(true);
    const int port = PortOf(*server);
    constexpr int Sent = 20000;  // 20 MB: more than any receive buffer holds
    const std::string payload(1000, 'x');
    for (int i = 0; i < Sent; ++i) Send(AF_INET, port, B(payload));
    WaitQueued(1);
    // Taking them in a few at a time; then the stop reports what is left.
    while (ho::CheckSynchronize(50)) {
    }
    server->SetActive(false);
    ho::CheckSynchronize(0);
    EXPECT_GT(reported.load(), 0u);
    EXPECT_EQ(processed.size() + reported.load(), size_t(Sent)) << reports.load() << " reports";
}

// A listener that cannot start (no wake-up descriptor, no thread) fails the
// start as a failed bind does: nothing of it stays open, so no socket holds
// the port unread.
TEST(UdpServer, ListenerThatCannotStartFailsTheStart) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer needs the calls this test makes fail";
#endif
    for (const long call : {long(__NR_eventfd2), long(__NR_clone3)}) {
        SCOPED_TRACE(call == __NR_eventfd2 ? "eventfd" : "thread");
        InChildWithFailingCall(call, -1, call == __NR_eventfd2 ? EMFILE : EAGAIN, [] {
            const size_t fdsBefore = OpenFdCount();
            auto server = Server(nullptr, 0, false);
            try {
                server->SetActive(true);
                return 11;
            } catch (const platform::EIdSocketError &) {
            } catch (...) {
                return 12;
            }
            if (server->Active() || server->ThreadCount() != 0) return 13;
            if (OpenFdCount() != fdsBefore) return 14;
            return 0;
        });
    }
}

// While the main thread is busy, the listeners keep taking datagrams off
// their sockets into the queue: far more than a socket buffer would hold
// arrive, and each is processed once, in its family's order.
TEST_F(HandOverTest, ListenersKeepReadingWhileTheMainThreadIsBusy) {
    auto server = Server(Handler());
    const int port = PortOf(*server);

    constexpr int Rounds = 30, PerRound = 100;  // per family
    int sent = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (int family : {AF_INET, AF_INET6})
            for (int i = 0; i < PerRound; ++i)
                Send(family, port, B(std::string(FamilyName(family)) + " " + std::to_string(round * PerRound + i)));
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
    server->SetActive(false);
    EXPECT_EQ(processed.size(), size_t(sent));
}

// At the queue's bound a listener stops reading until the main thread makes
// room; what comes meanwhile waits in its socket and is not lost.
TEST_F(HandOverTest, ListenerWaitsWhileTheQueueIsFull) {
    const std::string text = "datagram 00";
    ho::SetQueueLimit(3 * (text.size() + ho::QueueEntryOverhead));
    auto server = Server(Handler());

    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(text.substr(0, text.size() - 2) + char('0' + i / 10) + char('0' + i % 10));
        Send(AF_INET, PortOf(*server), B(sent.back()));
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
