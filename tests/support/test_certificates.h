// Certificates for the loopback HTTPS test service, made in process at first
// use: a test CA and server certificates signed by it (trusted, for another
// host, expired) plus a self-signed one. The CA is also written to a PEM
// file, removed at exit; point SSL_CERT_FILE at it to trust the CA.
#pragma once

#include <string>

namespace testsupport {

struct TestCertificates {
    struct Pair {
        std::string cert, key;  // PEM
    };
    std::string caPem, caFile;
    Pair trusted;     // localhost, 127.0.0.1 and ::1, signed by the CA
    Pair selfSigned;  // the same names, signed by itself
    Pair otherHost;   // another host name, signed by the CA
    Pair expired;     // the trusted names, expired yesterday

    // The one set of this process (made on first call).
    static const TestCertificates &Get();
};

}  // namespace testsupport
