// A loopback HTTP(S) service for tests: it parses each request, records it
// byte for byte and answers with whatever raw bytes the test's handler
// returns, so status lines, headers, chunking, redirect chains, cookies and
// broken servers can all be scripted. Certificates come from
// test_certificates.h; point SSL_CERT_FILE at CaFile() to trust its CA.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string raw;  // request line, headers, empty line and body as received
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;
    std::size_t connection = 0;  // 1 for the service's first TCP connection, 2 for the next...
    std::string tlsVersion;      // as OpenSSL names it ("TLSv1.2"); empty without TLS
    std::string serverName;      // the SNI name the client sent; empty when none

    // The form fields of the body in order, names and values URL-decoded.
    std::vector<std::pair<std::string, std::string>> Fields() const;
    // Value of the first form field of that name, URL-decoded; empty when absent.
    std::string Field(const std::string &name) const;
    // Value of the first header of that name (ASCII case ignored); empty when absent.
    std::string Header(const std::string &name) const;
};

// URL-decodes a form component ('+' is a blank, %XX a byte).
std::string FormDecode(const std::string &s);

class HttpsTestService {
public:
    struct Options {
        std::string bindAddress = "127.0.0.1";
        uint16_t port = 0;
        bool tls = true;
        int maxTlsVersion = 0;  // 0 = TLS1_2 .. max; TLS1_1_VERSION for a TLS-1.1-only server
        enum class Cert { Trusted, SelfSigned, OtherHost, Expired } cert = Cert::Trusted;
        std::size_t slice = 0;  // > 0: each reply goes out in slices of this many bytes, a moment apart
    };

    HttpsTestService();
    explicit HttpsTestService(Options);
    ~HttpsTestService();
    HttpsTestService(const HttpsTestService &) = delete;
    HttpsTestService &operator=(const HttpsTestService &) = delete;

    uint16_t Port() const;
    std::string BaseUrl() const;  // "https://localhost:<port>" (http:// without TLS)
    static std::string CaFile();  // PEM file of the test CA

    // Gets each request and returns the raw reply bytes; std::nullopt closes
    // the connection without answering; kNeverAnswer keeps it open, silent,
    // until the client goes away or the service stops. After a reply with a
    // Content-Length or chunked body (and no "Connection: close") the
    // connection stays open for a further request; otherwise it is closed.
    using Handler = std::function<std::optional<std::string>(const RecordedRequest &)>;
    static const std::string kNeverAnswer;
    void SetHandler(Handler);  // default: DefaultReply
    static std::optional<std::string> DefaultReply(const RecordedRequest &);

    // "HTTP/1.1 <status> <reason>", the headers given, Content-Length unless
    // the headers name Content-Length or Transfer-Encoding, the body.
    static std::string Reply(int status, const std::string &reason, const std::string &body,
                             const std::vector<std::pair<std::string, std::string>> &headers = {});

    std::vector<RecordedRequest> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
