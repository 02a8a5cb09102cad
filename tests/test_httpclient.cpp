// The HTTP client against the loopback test service: the request bytes, the
// reading of replies, redirects, cookies, failures, time limits and the
// certificate checks.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/httpclient.h"
#include "platform/url.h"
#include "support/https_service.h"
#include "support/tcp_proxy.h"

#include <openssl/ssl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using platform::EncodeFormBody;
using platform::TIdHTTP;
using platform::TIdSSLIOHandlerSocketOpenSSL;
using testsupport::HttpsTestService;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;

namespace {

const char *const kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const char *const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

class Environment : public ::testing::Environment {
public:
    void SetUp() override { setenv("SSL_CERT_FILE", HttpsTestService::CaFile().c_str(), 1); }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The client as the window sets it up.
struct Client {
    TIdSSLIOHandlerSocketOpenSSL tls;
    TIdHTTP http;
    Client() {
        http.IOHandler = &tls;
        http.HandleRedirects = true;
        http.Accept = kAccept;
        http.UserAgent = kUserAgent;
    }
};

// A request's bytes as the client writes them: no Content-Length and no
// body for a GET, the Cookie header only when given.
std::string RequestBytes(const std::string &method, const std::string &target, const std::string &host,
                         const std::string &body, const std::string &cookie = "") {
    return method + " " + target + " HTTP/1.0\r\n"
           "Connection: keep-alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           (method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "Host: " + host + "\r\n"
           "Accept: " + kAccept + "\r\n"
           "User-Agent: " + kUserAgent + "\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n" + body;
}

// The message of whatever the post throws; "" when it succeeds.
std::string FailureOf(const std::function<void()> &post) {
    try {
        post();
    } catch (const platform::Exception &e) {
        return e.Message();
    }
    return {};
}

// A bare TCP server, for what the test service cannot do wrongly enough:
// the behaviour runs on its own thread with each connection's socket in turn.
class RawServer {
public:
    explicit RawServer(std::function<void(boost::asio::ip::tcp::socket &)> behaviour)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, behaviour] {
              for (;;) {
                  boost::asio::ip::tcp::socket s(io_);
                  boost::system::error_code ec;
                  acceptor_.accept(s, ec);
                  if (ec || stopping_) return;
                  behaviour(s);
              }
          }) {}
    ~RawServer() {
        stopping_ = true;
        boost::asio::ip::tcp::socket poke(io_);
        boost::system::error_code ec;
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes a pending accept
        thread_.join();
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One request's bytes: head and Content-Length body; "" when the peer goes first.
std::string ReadRequest(boost::asio::ip::tcp::socket &s) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    std::size_t head = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return {};
    std::string text(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    std::size_t cl = text.find("Content-Length: ");
    std::size_t length = cl < head ? std::stoul(text.substr(cl + 16)) : 0;
    if (text.size() < head + length) boost::asio::read(s, buf, boost::asio::transfer_exactly(head + length - text.size()), ec);
    return std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
}

// One TLS record: its content type and its bytes after the record header.
std::pair<int, std::vector<unsigned char>> ReadTlsRecord(boost::asio::ip::tcp::socket &s) {
    unsigned char head[5] = {};
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(head), ec);
    std::vector<unsigned char> record(head[3] << 8 | head[4]);
    boost::asio::read(s, boost::asio::buffer(record), ec);
    return {head[0], record};
}

// Reads until the peer closes or fails.
void Drain(boost::asio::ip::tcp::socket &s) {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);
}

}  // namespace

// --- form body ---------------------------------------------------------------

TEST(FormBody, EncodesEachLineAsOnePair) {
    struct Case {
        std::vector<std::string> lines;
        std::string body;
    } cases[] = {
        {{"indicativo=EA1ABC", "password=pa ss", "codigo=", "banda=20M", "modo=SSB"},
         "indicativo=EA1ABC&password=pa+ss&codigo=&banda=20M&modo=SSB"},
        {{"password=a=b&c+d%e"}, "password=a%3Db%26c%2Bd%25e"},
        {{"qso_adif=<CALL:6>EA1\xC3\x91" "AB <EOR>\r\n"}, "qso_adif=%3CCALL%3A6%3EEA1%C3%91AB+%3CEOR%3E%0D%0A"},
        {{"x=*-._~!/?#"}, "x=*-._%7E%21%2F%3F%23"},
        {{"bad=a\xFF" "b\xC3"}, "bad=a%EF%BF%BDb%EF%BF%BD"},
        {{"emoji=\xF0\x9F\x93\xBB"}, "emoji=%F0%9F%93%BB"},
        {{"a b=c", "noequals here"}, "a+b=c&noequals+here"},
        {{}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(EncodeFormBody(c.lines), c.body);
}

// --- the request on the wire ---------------------------------------------------

TEST(HttpRequest, CredentialAndQsoRequestsAreByteExactEachOnItsOwnConnection) {
    HttpsTestService service;
    Client c;
    std::string host = "localhost:" + std::to_string(service.Port());

    EXPECT_EQ(c.http.Post(service.BaseUrl() + "/api/validar/activador",
                          {"indicativo=EA1ABC", "password=se cr=et", "codigo=", "banda=20M", "modo=SSB"}),
              "ok");
    std::string adif = "<CALL:6>EA1\xC3\x91" "AB <BAND:3>20M <EOR>\r\n";
    std::vector<std::string> qso = {"indicativo=EA1ABC", "password=x", "codigo=DME", "qso_adif=" + adif};
    std::vector<std::string> copy = qso;
    EXPECT_EQ(c.http.Post(service.BaseUrl() + "/api/recibir/qso", qso), "OK");
    EXPECT_EQ(qso, copy);

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string body1 = "indicativo=EA1ABC&password=se+cr%3Det&codigo=&banda=20M&modo=SSB";
    EXPECT_EQ(requests[0].raw, RequestBytes("POST", "/api/validar/activador", host, body1));
    std::string body2 = "indicativo=EA1ABC&password=x&codigo=DME&qso_adif="
                        "%3CCALL%3A6%3EEA1%C3%91AB+%3CBAND%3A3%3E20M+%3CEOR%3E%0D%0A";
    EXPECT_EQ(requests[1].raw, RequestBytes("POST", "/api/recibir/qso", host, body2));
    EXPECT_EQ(requests[1].Field("qso_adif"), adif);
    // TLS 1.2 although the service offers 1.3, with the host name in SNI.
    EXPECT_EQ(requests[0].tlsVersion, "TLSv1.2");
    EXPECT_EQ(requests[0].serverName, "localhost");
    // The service kept the first connection open; the second post did not use it.
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST(HttpRequest, Ipv6LiteralGoesInBracketsAndIsCheckedAgainstTheCertificate) {
    HttpsTestService::Options o;
    o.bindAddress = "::1";
    HttpsTestService service(o);
    Client c;
    EXPECT_EQ(c.http.Post("https://[::1]:" + std::to_string(service.Port()) + "/api/validar/activador", {"a=1"}), "ok");
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_EQ(service.Requests()[0].Header("Host"), "[::1]:" + std::to_string(service.Port()));
}

// --- replies -------------------------------------------------------------------

TEST(HttpReply, SuccessfulRepliesGiveTheBodyReducedToAscii) {
    struct Case {
        const char *name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"interim 1xx skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"101 ends with nothing read", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nnot read", ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nok\r\nA\r\n and more \r\n0\r\nT: 1\r\n\r\n", "ok and more "},
        {"body up to the close, blanks kept", "HTTP/1.0 200 OK\r\n\r\n  ok \r\n", "  ok \r\n"},
        {"utf-8 charset: one ? per character",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 9\r\n\r\na\xC3\xB1o \xE2\x9C\x93\xFF", "a?o ??"},
        {"no charset: one ? per byte", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\na\xC3\xB1o", "a??o"},
        {"json is utf-8", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\na\xC3\xB1o", "a?o"},
        {"html meta charset", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<meta charset=\"utf-8\">\xC3\xB1", "<meta charset=\"utf-8\">?"},
        {"utf-16le", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-16le\r\nContent-Length: 6\r\n\r\n" + std::string("o\0k\0\xF1\0", 6), "ok?"},
        {"202 with body", "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\n\r\nyes", "yes"},
        {"utf-16 without a mark is big-endian", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-16\r\n\r\n" + std::string("\0o\0k", 4), "ok"},
        // Read as lines: status and header lines however they look.
        {"status without reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
        {"line without colon passed over", "HTTP/1.1 200 OK\r\nnot a header\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"control byte in a value", "HTTP/1.1 200 OK\r\nX-Odd: a\x01" "b\x7F\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"folded header line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n charset=utf-8\r\nContent-Length: 3\r\n\r\n\xC3\xB1k", "?k"},
        {"chunked beside Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
        {"chunked with LF only", "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n2\nok\n1 \n!\n0\n\n", "ok!"},
        {"header field beyond 64 KiB",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'b') + "\r\nContent-Length: 2\r\n\r\nok", "ok"},
    };
    // Each reply whole, then in slices of a few bytes (a final chunk, too).
    for (std::size_t slice : {0, 5}) {
        HttpsTestService::Options o;
        o.slice = slice;
        HttpsTestService service(o);
        Client c;
        for (const Case &cs : cases) {
            if (slice && cs.reply.size() > 1000) continue;
            SCOPED_TRACE(std::string(cs.name) + (slice ? ", in slices" : ""));
            service.SetHandler([&](const RecordedRequest &) { return cs.reply; });
            std::string result;
            EXPECT_EQ(FailureOf([&] { result = c.http.Post(service.BaseUrl() + "/x", {"a=1"}); }), "");
            EXPECT_EQ(result, cs.expected);
        }
    }
}

TEST(HttpReply, FailureStatusesCarryTheStatusLineAsSent) {
    struct Case {
        std::string reply;
        int code;
        std::string message;
    } cases[] = {
        {HttpsTestService::Reply(404, "Not Found", "nothing"), 404, "HTTP/1.1 404 Not Found"},
        {"HTTP/1.0 500 Internal  Server Error \r\n\r\nboom", 500, "HTTP/1.0 500 Internal  Server Error "},
        {HttpsTestService::Reply(401, "Unauthorized", "", {{"WWW-Authenticate", "Basic realm=\"x\""}}), 401, "HTTP/1.1 401 Unauthorized"},
        {HttpsTestService::Reply(407, "Proxy Authentication Required", ""), 407, "HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n", 304, "HTTP/1.1 304 Not Modified"},
        {HttpsTestService::Reply(302, "Found", "no location"), 302, "HTTP/1.1 302 Found"},
        // Whatever becomes of the body, the status line is the message.
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\nConnection: close\r\n\r\nok", 500,
         "HTTP/1.1 500 Internal Server Error"},
        {"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 503, "HTTP/1.1 503 Busy"},
        // A Location that cannot be followed is as good as none.
        {HttpsTestService::Reply(302, "Found", "", {{"Location", "ftp://files.example/qso"}}), 302, "HTTP/1.1 302 Found"},
        {HttpsTestService::Reply(301, "Moved", "", {{"Location", "https://localhost:99999/"}}), 301, "HTTP/1.1 301 Moved"},
        {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "HTTP/1.1 404"},
        {"HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", -1, "HTTP/1.1 OK"},
        {HttpsTestService::Reply(404, "Not Found", "", {{"X-Big", std::string(70000, 'b')}}), 404, "HTTP/1.1 404 Not Found"},
    };
    HttpsTestService service;
    Client c;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.message);
        service.SetHandler([&](const RecordedRequest &) { return cs.reply; });
        try {
            c.http.Post(service.BaseUrl() + "/x", {"a=1"});
            ADD_FAILURE() << "no failure";
        } catch (const platform::EIdHTTPProtocolException &e) {
            EXPECT_EQ(e.Message(), cs.message);
            EXPECT_EQ(e.ErrorCode(), cs.code);
        }
    }
}

TEST(HttpReply, ConnectionClosedWithoutACompleteReply) {
    const std::string closed = "Connection Closed Gracefully.";
    struct Case {
        const char *name;
        std::optional<std::string> reply;
    } cases[] = {
        {"no status line", std::nullopt},
        {"inside the status line", std::string("HTTP/1.1 2")},
        {"inside the headers", std::string("HTTP/1.1 200 OK\r\nContent-Le")},
        {"body shorter than its length", std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nok")},
        {"chunked body cut off", std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nok")},
        {"bad chunk size", std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\nok\r\n0\r\n\r\n")},
    };
    HttpsTestService service;
    Client c;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        service.SetHandler([&](const RecordedRequest &) -> std::optional<std::string> {
            if (!cs.reply) return std::nullopt;
            // Close after the partial reply: no delimited body, so the service closes.
            return *cs.reply;
        });
        EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/x", {"a=1"}); }), closed);
    }
}

// --- redirects -----------------------------------------------------------------

TEST(HttpRedirect, SeeOtherBecomesGetWithoutBodyAndTemporaryRepeatsThePost) {
    HttpsTestService service;
    service.SetHandler([](const RecordedRequest &r) -> std::optional<std::string> {
        if (r.target == "/api/recibir/qso")
            return HttpsTestService::Reply(307, "Temporary Redirect", "", {{"Location", "otra?x=1"}, {"Connection", "Keep-Alive"}});
        if (r.target == "/api/recibir/otra?x=1") return HttpsTestService::Reply(303, "See Other", "moved", {{"Location", "/final"}});
        return HttpsTestService::Reply(200, "OK", "done");
    });
    Client c;
    EXPECT_EQ(c.http.Post(service.BaseUrl() + "/api/recibir/qso", {"a=1 2", "b=3"}), "done");
    auto r = service.Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].method, "POST");
    EXPECT_EQ(r[1].target, "/api/recibir/otra?x=1");
    EXPECT_EQ(r[1].Header("Content-Length"), "9");
    EXPECT_EQ(r[1].body, "a=1+2&b=3");
    std::string host = "localhost:" + std::to_string(service.Port());
    EXPECT_EQ(r[2].raw, RequestBytes("GET", "/final", host, ""));
    // Same origin: the redirect whose reply asks for keep-alive goes on the
    // same connection, the one whose reply does not on a new one.
    EXPECT_EQ(r[0].connection, r[1].connection);
    EXPECT_NE(r[1].connection, r[2].connection);
}

// A plain address is followed from a plain one, on its own connection; from
// https it is not, since the form and its password would go in clear.
TEST(HttpRedirect, PlainHttpLocationIsFollowedOnlyFromPlainHttp) {
    HttpsTestService::Options plainOptions;
    plainOptions.tls = false;
    HttpsTestService plain(plainOptions);
    plain.SetHandler([](const RecordedRequest &) { return HttpsTestService::Reply(200, "OK", "plain"); });
    auto movedToPlain = [&](const RecordedRequest &) {
        return HttpsTestService::Reply(301, "Moved Permanently", "", {{"Location", plain.BaseUrl() + "/nuevo"}});
    };
    HttpsTestService plainOrigin(plainOptions);
    plainOrigin.SetHandler(movedToPlain);
    Client c;
    EXPECT_EQ(c.http.Post(plainOrigin.BaseUrl() + "/x", {"a=1"}), "plain");
    ASSERT_EQ(plain.Requests().size(), 1u);
    EXPECT_EQ(plain.Requests()[0].method, "POST");
    EXPECT_EQ(plain.Requests()[0].body, "a=1");
    EXPECT_EQ(plain.Requests()[0].Header("Host"), "localhost:" + std::to_string(plain.Port()));

    HttpsTestService secureOrigin;
    secureOrigin.SetHandler(movedToPlain);
    EXPECT_EQ(FailureOf([&] { c.http.Post(secureOrigin.BaseUrl() + "/x", {"password=secreto"}); }),
              "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(plain.Requests().size(), 1u);
}

// A redirect whose body is cut short is still followed; the Location's
// blanks and non-ASCII bytes reach the request line percent-encoded, and a
// bare CR never starts a header line of its own.
TEST(HttpRedirect, FollowedWhateverTheBodyWithTheLocationEncoded) {
    HttpsTestService service;
    service.SetHandler([](const RecordedRequest &r) -> std::optional<std::string> {
        if (r.target == "/short") return "HTTP/1.1 302 Found\r\nLocation: /nuevo destino\xC3\xB1\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab";
        if (r.target == "/cr") return "HTTP/1.1 302 Found\r\nLocation: /x\rX-Injected: 1\r\nContent-Length: 0\r\n\r\n";
        return HttpsTestService::Reply(200, "OK", "done");
    });
    Client c;
    EXPECT_EQ(c.http.Post(service.BaseUrl() + "/short", {"a=1"}), "done");
    ASSERT_EQ(service.Requests().size(), 2u);
    EXPECT_EQ(service.Requests()[1].target, "/nuevo%20destino%C3%B1");
    EXPECT_EQ(service.Requests()[1].body, "a=1");

    std::string m = FailureOf([&] { c.http.Post(service.BaseUrl() + "/cr", {"a=1"}); });
    EXPECT_TRUE(m.empty() || m == "HTTP/1.1 302 Found") << m;
    for (const RecordedRequest &r : service.Requests()) EXPECT_EQ(r.raw.find("\nX-Injected"), std::string::npos) << r.raw;
}

// What has been written is never written again: a kept-open connection that
// takes the redirected POST and closes fails the post; one found closed
// before the next request is replaced before any byte goes out.
TEST(HttpRedirect, NothingSentIsSentAgain) {
    HttpsTestService service;
    service.SetHandler([](const RecordedRequest &r) -> std::optional<std::string> {
        if (r.target == "/a")
            return HttpsTestService::Reply(307, "Temporary Redirect", "", {{"Location", "/b"}, {"Connection", "keep-alive"}});
        return std::nullopt;  // takes the POST, closes without a word
    });
    Client c;
    EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/a", {"qso_adif=<CALL:4>EA1A"}); }),
              "Connection Closed Gracefully.");
    EXPECT_EQ(service.Requests().size(), 2u);

    std::mutex m;
    std::vector<std::string> received;  // one per connection
    RawServer closesAfterRedirect([&](boost::asio::ip::tcp::socket &s) {
        std::string request = ReadRequest(s);
        std::lock_guard<std::mutex> lock(m);
        received.push_back(request);
        boost::system::error_code ec;
        if (received.size() == 1) {
            // The reply and the close in one segment: the client sees both at once.
            int on = 1;
            setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            boost::asio::write(s, boost::asio::buffer(std::string(
                "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n")), ec);
        } else {
            boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok")), ec);
        }
        s.shutdown(boost::asio::socket_base::shutdown_send, ec);
        Drain(s);
    });
    EXPECT_EQ(c.http.Post("http://127.0.0.1:" + std::to_string(closesAfterRedirect.Port()) + "/a", {"a=1"}), "ok");
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].rfind("POST /a ", 0), 0u);
    EXPECT_EQ(received[1].rfind("POST /b ", 0), 0u);
}

// An HTTP/1.1 reply that does not ask for keep-alive leaves the connection
// closed: a server that drops it after the redirect, having read the next
// request first, never sees that request on it.
TEST(HttpRedirect, ConnectionKeptOnlyWhenTheReplyAsksForIt) {
    std::mutex m;
    std::vector<std::string> dropped;  // requests that came on a redirect's connection
    RawServer server([&](boost::asio::ip::tcp::socket &s) {
        std::string request = ReadRequest(s);
        boost::system::error_code ec;
        if (request.rfind("POST /a ", 0) == 0) {
            boost::asio::write(s, boost::asio::buffer(std::string(
                "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")), ec);
            std::string next = ReadRequest(s);
            std::lock_guard<std::mutex> lock(m);
            if (!next.empty()) dropped.push_back(next);
        } else {
            boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
            ReadRequest(s);
        }
    });
    Client c;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(FailureOf([&] { EXPECT_EQ(c.http.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/a", {"a=1"}), "ok"); }), "");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(dropped.empty()) << dropped.front();
}

TEST(HttpRedirect, FourteenFollowedTheFifteenthEndsWithAnEmptyReply) {
    HttpsTestService service;
    std::atomic<int> answerAt{0};  // the request number that gets a 200; 0 = never
    service.SetHandler([&](const RecordedRequest &r) {
        int n = std::stoi(r.target.substr(2));
        if (n == answerAt) return HttpsTestService::Reply(200, "OK", "end");
        return HttpsTestService::Reply(302, "Found", "", {{"Location", "/r" + std::to_string(n + 1)}});
    });
    Client c;
    answerAt = 15;
    EXPECT_EQ(c.http.Post(service.BaseUrl() + "/r1", {"a=1"}), "end");
    EXPECT_EQ(service.Requests().size(), 15u);
    // The counter starts again with each post.
    answerAt = 0;
    EXPECT_EQ(FailureOf([&] { EXPECT_EQ(c.http.Post(service.BaseUrl() + "/r1", {"a=1"}), ""); }), "");
    EXPECT_EQ(service.Requests().size(), 30u);
}

// --- cookies -------------------------------------------------------------------

TEST(HttpCookies, StoredFromEveryReplyAndReturnedByTheRules) {
    HttpsTestService service;
    service.SetHandler([](const RecordedRequest &r) {
        if (r.target == "/login")
            return HttpsTestService::Reply(302, "Found", "", {
                {"Set-Cookie", "sid=abc; Path=/; HttpOnly"},
                {"Set-Cookie", "deep=1; Path=/api/recibir"},
                {"Set-Cookie", "other=1; Path=/elsewhere"},
                {"Set-Cookie", "sec=s; Secure"},
                {"Set-Cookie", "foreign=1; Domain=example.com"},
                {"Set-Cookie", "old=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                {"Set-Cookie", "later=1; Expires=Fri, 31 Dec 2100 23:59:59 GMT"},
                {"Set-Cookie", "brief=1; Max-Age=0"},
                {"Set-Cookie", "broken=a\x01" "b; Path=/"},
                {"Location", "/api/fail"}});
        if (r.target == "/api/fail")
            return HttpsTestService::Reply(500, "Error", "", {{"Set-Cookie", "sid=xyz; Path=/"}, {"Set-Cookie", "later=; Max-Age=-1; Path=/"}});
        return HttpsTestService::Reply(200, "OK", "ok");
    });
    Client c;
    EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/login", {"a=1"}); }), "HTTP/1.1 500 Error");
    ASSERT_EQ(service.Requests().size(), 2u);
    EXPECT_EQ(service.Requests()[1].Header("Cookie"), "sid=abc; sec=s; later=1");

    c.http.Post(service.BaseUrl() + "/api/recibir/qso", {"a=1"});
    auto r = service.Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].Header("Cookie"), "deep=1; sid=xyz; sec=s");
    EXPECT_EQ(r[2].headers.back().first, "Cookie");

    // Secure cookies stay off plain connections.
    HttpsTestService::Options plainOptions;
    plainOptions.tls = false;
    HttpsTestService plain(plainOptions);
    c.http.Post(plain.BaseUrl() + "/api/recibir/qso", {"a=1"});
    ASSERT_EQ(plain.Requests().size(), 1u);
    EXPECT_EQ(plain.Requests()[0].Header("Cookie"), "deep=1; sid=xyz");
}

// A cookie over 4,096 bytes, or beyond 50 for one domain, is not kept; the
// 50 kept, some 200 KB together, all go back in one Cookie header, and a
// kept one can still be replaced.
TEST(HttpCookies, KeptWithinTheLimitsAndReturnedWhateverTheirSize) {
    const std::string value(4000, 'v');
    auto name = [](int i) { return "c" + std::to_string(100 + i); };
    HttpsTestService service;
    service.SetHandler([&](const RecordedRequest &r) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (r.target == "/login") {
            headers.push_back({"Set-Cookie", "huge=" + std::string(4092, 'h')});
            for (int i = 0; i < 51; ++i) headers.push_back({"Set-Cookie", name(i) + "=" + value});
        }
        if (r.target == "/again") headers.push_back({"Set-Cookie", name(0) + "=new"});
        return HttpsTestService::Reply(200, "OK", "ok", headers);
    });
    Client c;
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += (i ? "; " : "") + name(i) + "=" + value;
    for (const char *target : {"/login", "/next", "/again", "/last"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + target, {"a=1"}); }), "");
    }
    auto r = service.Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].Header("Cookie"), expected);
    EXPECT_EQ(r[3].Header("Cookie"), name(0) + "=new" + expected.substr(name(0).size() + 1 + value.size()));
}

// The ClientHello offers TLS 1.2 alone and resumes nothing: no session id,
// no session ticket, no pre-shared key.
TEST(HttpTls, ClientHelloOffersTls12AloneWithoutResumption) {
    std::mutex mutex;
    std::vector<unsigned char> hello;
    RawServer server([&](boost::asio::ip::tcp::socket &s) {
        auto [type, record] = ReadTlsRecord(s);
        std::lock_guard<std::mutex> lock(mutex);
        if (type == 0x16) hello = record;
        boost::system::error_code ec;
        s.close(ec);
    });
    Client c;
    std::string m = FailureOf([&] { c.http.Post("https://localhost:" + std::to_string(server.Port()) + "/", {"a=1"}); });
    EXPECT_EQ(m.rfind("Error connecting with SSL.\r\n", 0), 0u) << m;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(hello.size(), 40u);
    auto u16 = [&](std::size_t at) { return hello.at(at) << 8 | hello.at(at + 1); };
    EXPECT_EQ(hello[0], 1);            // ClientHello
    EXPECT_EQ(u16(4), 0x0303);         // TLS 1.2
    std::size_t at = 4 + 2 + 32;       // version, random
    EXPECT_EQ(hello[at], 0) << "session id";
    at += 1 + hello[at];
    at += 2 + u16(at);                 // cipher suites
    at += 1 + hello[at];               // compression methods
    std::size_t end = at + 2 + u16(at);
    std::vector<int> types;
    for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) types.push_back(u16(at));
    EXPECT_EQ(std::count(types.begin(), types.end(), 0), 1) << "server name";
    for (int absent : {35 /* session ticket */, 41 /* pre-shared key */, 43 /* supported versions */})
        EXPECT_EQ(std::count(types.begin(), types.end(), absent), 0) << "extension " << absent;
}

// --- failures ------------------------------------------------------------------

TEST(HttpFailure, SocketAndHandshakeFailuresCarryTheirMessages) {
    Client c;
    uint16_t closedPort;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    EXPECT_EQ(FailureOf([&] { c.http.Post("https://127.0.0.1:" + std::to_string(closedPort) + "/", {"a=1"}); }),
              "Socket Error # 10061\r\nConnection refused.");
    // The empty label fails the lookup inside the resolver, with no query sent.
    EXPECT_EQ(FailureOf([&] { c.http.Post("https://nohost..invalid/", {"a=1"}); }), "Socket Error # 11001\r\nHost not found.");

    {
        RawServer closesDuringHandshake([](boost::asio::ip::tcp::socket &s) {
            // Read the whole ClientHello record: unread data would turn the close into a reset.
            ReadTlsRecord(s);
            boost::system::error_code ec;
            s.close(ec);
        });
        EXPECT_EQ(FailureOf([&] { c.http.Post("https://localhost:" + std::to_string(closesDuringHandshake.Port()) + "/", {"a=1"}); }),
                  "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
    }
    {
        RawServer resetsAfterRequest([](boost::asio::ip::tcp::socket &s) {
            char buf[4096];
            boost::system::error_code ec;
            s.read_some(boost::asio::buffer(buf), ec);
            s.set_option(boost::asio::socket_base::linger(true, 0), ec);
            s.close(ec);
        });
        EXPECT_EQ(FailureOf([&] { c.http.Post("http://localhost:" + std::to_string(resetsAfterRequest.Port()) + "/", {"a=1"}); }),
                  "Socket Error # 10054\r\nConnection reset by peer.");
    }
    {
        HttpsTestService::Options o;
        o.maxTlsVersion = TLS1_1_VERSION;
        HttpsTestService tls11(o);
        std::string m = FailureOf([&] { c.http.Post(tls11.BaseUrl() + "/", {"a=1"}); });
        EXPECT_EQ(m.rfind("Error connecting with SSL.\r\n", 0), 0u) << m;
        EXPECT_GT(m.size(), std::string("Error connecting with SSL.\r\n").size());
        EXPECT_TRUE(tls11.Requests().empty());
    }
}

TEST(HttpFailure, CertificateMustBeTrustedAndForTheHost) {
    struct Case {
        HttpsTestService::Options::Cert cert;
        const char *expected;  // "" = accepted; else the start of the message
    } cases[] = {
        {HttpsTestService::Options::Cert::Trusted, ""},
        {HttpsTestService::Options::Cert::SelfSigned, "Error connecting with SSL.\r\ncertificate verify failed (self-signed certificate)"},
        {HttpsTestService::Options::Cert::OtherHost, "Error connecting with SSL.\r\ncertificate verify failed (hostname mismatch)"},
        {HttpsTestService::Options::Cert::Expired, "Error connecting with SSL.\r\ncertificate verify failed (certificate has expired)"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.expected);
        HttpsTestService::Options o;
        o.cert = cs.cert;
        HttpsTestService service(o);
        Client c;
        EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/api/validar/activador", {"a=1"}); }), cs.expected);
        EXPECT_EQ(service.Requests().size(), *cs.expected ? 0u : 1u);
        // With checking switched off the same server is accepted.
        c.tls.VerifyPeer = false;
        EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/api/validar/activador", {"a=1"}); }), "");
    }
}

TEST(HttpFailure, SilentServersRunIntoTheTimeLimits) {
    const std::string timedOut = "Socket Error # 10060\r\nConnection timed out.";
    auto timed = [](const std::function<void()> &post) {
        auto start = std::chrono::steady_clock::now();
        std::string m = FailureOf(post);
        return std::make_pair(m, std::chrono::steady_clock::now() - start);
    };
    HttpsTestService service;
    service.SetHandler([](const RecordedRequest &) { return HttpsTestService::kNeverAnswer; });

    {   // no reply to the request: the read limit
        Client c;
        c.http.IoTimeout = 300ms;
        auto [m, took] = timed([&] { c.http.Post(service.BaseUrl() + "/", {"a=1"}); });
        EXPECT_EQ(m, timedOut);
        EXPECT_LT(took, 5s);
    }
    {   // the whole post's limit cuts the read limit short
        Client c;
        c.http.TotalTimeout = 300ms;
        auto [m, took] = timed([&] { c.http.Post(service.BaseUrl() + "/", {"a=1"}); });
        EXPECT_EQ(m, timedOut);
        EXPECT_LT(took, 5s);
    }
    {   // a listener whose accept queue is full drops the connection attempt: the connect limit
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor full(io);
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        full.open(ep.protocol());
        full.bind(ep);
        full.listen(0);
        boost::asio::ip::tcp::socket queued(io);
        queued.connect(full.local_endpoint());
        Client c;
        c.http.ConnectTimeout = 300ms;
        auto [m, took] = timed([&] { c.http.Post("https://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/", {"a=1"}); });
        EXPECT_EQ(m, timedOut);
        EXPECT_LT(took, 5s);
    }
    {   // no handshake: the handshake's limit
        RawServer mute(Drain);
        Client c;
        c.tls.HandshakeIoTimeout = 300ms;
        auto [m, took] = timed([&] { c.http.Post("https://localhost:" + std::to_string(mute.Port()) + "/", {"a=1"}); });
        EXPECT_EQ(m, timedOut);
        EXPECT_LT(took, 5s);
    }
}

TEST(HttpFailure, ReplyBeyondSixteenMebibytesIsRefused) {
    const std::string tooLarge(17 * 1024 * 1024, 'x');
    const std::string noBuffer = "Socket Error # 10055\r\nNo buffer space available.";
    HttpsTestService service;
    Client c;
    for (bool delimited : {true, false}) {
        SCOPED_TRACE(delimited ? "by length" : "up to the close");
        service.SetHandler([&](const RecordedRequest &) {
            return delimited ? HttpsTestService::Reply(200, "OK", tooLarge) : "HTTP/1.0 200 OK\r\n\r\n" + tooLarge;
        });
        EXPECT_EQ(FailureOf([&] { c.http.Post(service.BaseUrl() + "/x", {"a=1"}); }), noBuffer);
    }
}

// Counts the bytes of TLS records going by and flips one inside the first
// application data record: its integrity check fails at the client.
struct FirstAppDataCorrupter {
    std::string header;
    std::size_t bodyLeft = 0;
    bool appData = false, done = false;
    void operator()(std::string &chunk) {
        for (std::size_t i = 0; i < chunk.size() && !done;) {
            if (bodyLeft == 0) {
                header += chunk[i++];
                if (header.size() < 5) continue;
                appData = header[0] == 0x17;
                bodyLeft = static_cast<unsigned char>(header[3]) << 8 | static_cast<unsigned char>(header[4]);
                header.clear();
                continue;
            }
            std::size_t take = std::min(bodyLeft, chunk.size() - i);
            if (appData) chunk[i + take - 1] ^= 0x01, done = true;
            i += take;
            bodyLeft -= take;
        }
    }
};

TEST(HttpFailure, BrokenTlsRecordAfterTheHandshakeIsATlsFailure) {
    HttpsTestService service;
    testsupport::TcpProxy proxy(service.Port(), FirstAppDataCorrupter{});
    Client c;
    std::string m = FailureOf([&] { c.http.Post("https://localhost:" + std::to_string(proxy.Port()) + "/x", {"a=1"}); });
    EXPECT_EQ(m.rfind("Error connecting with SSL.\r\n", 0), 0u) << m;
    EXPECT_GT(m.size(), std::string("Error connecting with SSL.\r\n").size());
    EXPECT_EQ(service.Requests().size(), 1u);
}

// Each read of the handshake waits 400 ms for the service's next flight:
// within a 600 ms limit per read, though the handshake takes longer; the
// whole post's limit still holds.
TEST(HttpFailure, HandshakeLimitIsPerReadOrWrite) {
    HttpsTestService service;
    testsupport::TcpProxy slow(service.Port(), [](std::string &) { std::this_thread::sleep_for(400ms); });
    const std::string url = "https://localhost:" + std::to_string(slow.Port()) + "/api/recibir/qso";
    Client c;
    c.tls.HandshakeIoTimeout = 600ms;
    EXPECT_EQ(FailureOf([&] { EXPECT_EQ(c.http.Post(url, {"a=1"}), "OK"); }), "");
    c.http.TotalTimeout = 500ms;
    EXPECT_EQ(FailureOf([&] { c.http.Post(url, {"a=1"}); }), "Socket Error # 10060\r\nConnection timed out.");
}

// Runs `body` in a child process with a network of its own (loopback only)
// whose /etc/resolv.conf names 127.0.0.1: silent, a name server that takes
// the queries and never answers; else none at all, as on a laptop offline.
// Returns what the body returned; nullopt where namespaces are not allowed.
std::optional<std::string> WithNameServer(bool silent, const std::function<std::string()> &body) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
        int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        ::ioctl(sock, SIOCGIFFLAGS, &lo);
        lo.ifr_flags |= IFF_UP;
        sockaddr_in dns{};
        dns.sin_family = AF_INET;
        dns.sin_port = htons(53);
        dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char conf[] = "/tmp/vestrune-resolv-XXXXXX";
        int fd = ::mkstemp(conf);
        const std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
        bool ready = ::ioctl(sock, SIOCSIFFLAGS, &lo) == 0 &&
                     (!silent || ::bind(sock, reinterpret_cast<sockaddr *>(&dns), sizeof dns) == 0) && fd >= 0 &&
                     ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        ::unlink(conf);
        std::string result = ready ? body() : "set-up failed";
        ssize_t ignored = ::write(out[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    return result;
}

// The message of a post to a name the loopback resolver is asked for, and
// how long it took in whole seconds (rounded down).
std::string PostToName(std::chrono::milliseconds connectLimit, std::chrono::milliseconds wholeLimit) {
    Client c;
    c.http.ConnectTimeout = connectLimit;
    c.http.TotalTimeout = wholeLimit;
    auto start = std::chrono::steady_clock::now();
    std::string m = FailureOf([&] { c.http.Post("https://qso.vestrune.test/api/recibir/qso", {"a=1"}); });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return m + " after " + std::to_string(took.count() / 1000) + " s";
}

// The lookup counts against the connect limit and the whole post's; the
// call returns when its limit runs out, whatever the system's resolver does.
TEST(HttpLookup, NameServerSilentOrAbsent) {
    const std::string timedOut = "Socket Error # 10060\r\nConnection timed out.";
    auto silent = WithNameServer(true, [] { return PostToName(2s, 3s) + "|" + PostToName(10s, 1s); });
    if (!silent) GTEST_SKIP() << "no private network and mount namespaces here";
    EXPECT_EQ(*silent, timedOut + " after 2 s|" + timedOut + " after 1 s");
    auto absent = WithNameServer(false, [] { return PostToName(2s, 3s); });
    EXPECT_EQ(*absent, "Socket Error # 11001\r\nHost not found. after 0 s");
}

// The default ports stay out of the Host header. Binding them needs root (as
// in CI); a second loopback address keeps clear of anything on 127.0.0.1.
TEST(HttpRequest, DefaultPortIsLeftOutOfTheHostHeader) {
    for (bool tls : {true, false}) {
        HttpsTestService::Options o;
        o.bindAddress = "127.0.0.2";
        o.port = tls ? 443 : 80;
        o.tls = tls;
        std::unique_ptr<HttpsTestService> service;
        try {
            service = std::make_unique<HttpsTestService>(o);
        } catch (const std::exception &e) {
            GTEST_SKIP() << "cannot listen on port " << o.port << ": " << e.what();
        }
        Client c;
        c.tls.VerifyPeer = false;  // the certificate names 127.0.0.1, not .2
        EXPECT_EQ(c.http.Post(tls ? "https://127.0.0.2/api/recibir/qso" : "http://127.0.0.2/api/recibir/qso", {"a=1"}), "OK");
        ASSERT_EQ(service->Requests().size(), 1u);
        EXPECT_EQ(service->Requests()[0].Header("Host"), "127.0.0.2");
    }
}

// --- the test service itself -----------------------------------------------------

TEST(TestService, StopsPromptlyWhileAClientWaitsForAnAnswer) {
    auto service = std::make_unique<HttpsTestService>();
    service->SetHandler([](const RecordedRequest &) { return HttpsTestService::kNeverAnswer; });
    std::string url = service->BaseUrl() + "/";
    std::string failure;
    std::thread poster([&] {
        Client c;
        failure = FailureOf([&] { c.http.Post(url, {"a=1"}); });
    });
    ASSERT_TRUE(service->WaitForRequests(1, 5s));
    auto start = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    poster.join();
    // The client sees the connection go, not a reply.
    EXPECT_NE(failure, "");
}
