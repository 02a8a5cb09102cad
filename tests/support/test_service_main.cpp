// vestrune-test-service: the loopback logbook service of the tests, run by
// hand or by scripts. It answers the credential check with "ok" and every QSO
// with "OK" (or 500 with --fail-qso) and prints one line per request.
//
//   vestrune-test-service [--port N] [--bind ADDR] [--ca-out FILE] [--fail-qso]
//
// Point the relay at it with SSL_CERT_FILE=<the --ca-out file>.
#include "support/https_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// One request on one line: control bytes of the values shown escaped.
std::string OneLine(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

int Usage() {
    std::cerr << "usage: vestrune-test-service [--port N] [--bind ADDR] [--ca-out FILE] [--fail-qso]\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    testsupport::HttpsTestService::Options options;
    std::string caOut;
    bool failQso = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--port") {
            const char *v = next();
            if (!v) return Usage();
            char *end = nullptr;
            long p = std::strtol(v, &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) return Usage();
            options.port = static_cast<uint16_t>(p);
        } else if (a == "--bind") {
            const char *v = next();
            if (!v) return Usage();
            options.bindAddress = v;
        } else if (a == "--ca-out") {
            const char *v = next();
            if (!v) return Usage();
            caOut = v;
        } else if (a == "--fail-qso") {
            failQso = true;
        } else {
            return Usage();
        }
    }

    // Signals are taken by sigwait below; block them before the service's
    // thread starts so that it inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    try {
        if (!caOut.empty()) {
            std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
            std::ifstream in(testsupport::HttpsTestService::CaFile(), std::ios::binary);
            out << in.rdbuf();
            out.close();
            if (!out) {
                std::cerr << "cannot write " << caOut << "\n";
                return 1;
            }
        }
        testsupport::HttpsTestService service(options);
        std::mutex printMutex;
        service.SetHandler([&](const testsupport::RecordedRequest &r) -> std::optional<std::string> {
            {
                std::lock_guard<std::mutex> lock(printMutex);
                std::string line = r.method + " " + r.target;
                for (const auto &[name, value] : r.Fields()) line += " " + OneLine(name) + "=" + OneLine(value);
                std::cout << line << std::endl;
            }
            if (failQso && r.target.rfind("/api/recibir/qso", 0) == 0)
                return testsupport::HttpsTestService::Reply(500, "Internal Server Error", "error");
            return testsupport::HttpsTestService::DefaultReply(r);
        });
        std::cout << "listening on " << service.BaseUrl() << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
        std::cout << "stopped" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "vestrune-test-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
