// Exception classes of the platform layer. Every failure the relay reports is
// an exception carrying the text the operator sees; handlers decide what it
// becomes (a log line, a message box, the pending file).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace platform {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &Message() const noexcept { return message_; }

private:
    std::string message_;
};

// File errors.
class EFOpenError : public Exception { using Exception::Exception; };     // "Unable to open file ..."
class EFCreateError : public Exception { using Exception::Exception; };   // "Unable to create file ..."
class EWriteError : public Exception {                                    // short write
public:
    EWriteError() : Exception("Stream write error") {}
};
class EInOutError : public Exception { using Exception::Exception; };     // "Could not create directory ..."

// Network errors.
class EIdSocketError : public Exception {
public:
    EIdSocketError(int code, std::string message) : Exception(std::move(message)), code_(code) {}
    int LastError() const noexcept { return code_; }

private:
    int code_;
};
// The socket error as the operator sees it: "Socket Error # <n>", CR LF and
// the text, with the Winsock number and text where a system error has an
// obvious counterpart (the numbers users look up), else the system's own.
EIdSocketError SocketErrorFromErrno(int err);
// A failed name lookup (getaddrinfo's EAI_* result; `err` is errno for
// EAI_SYSTEM) as the same kind of socket error: 11001 "Host not found." for a
// name that cannot be resolved, whether the name server said so or none
// answered.
EIdSocketError SocketErrorFromLookup(int eai, int err);
// "Socket Error # 10060", CR LF, "Connection timed out.".
EIdSocketError SocketTimedOut();

class EIdCouldNotBindSocket : public Exception {
public:
    EIdCouldNotBindSocket() : Exception("Could not bind socket.") {}
};
class EIdOSSLConnectError : public Exception { using Exception::Exception; };
class EIdConnClosedGracefully : public Exception {
public:
    EIdConnClosedGracefully() : Exception("Connection Closed Gracefully.") {}
};
class EIdHTTPProtocolException : public Exception {
public:
    // `code` is the status the line names, -1 when it names none.
    EIdHTTPProtocolException(int code, std::string statusLine) : Exception(std::move(statusLine)), code_(code) {}
    int ErrorCode() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace platform
