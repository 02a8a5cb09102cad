/*
 * Builds EIdSocketError values whose message is "Socket Error # <code>\r\n<text>". errno values
 * and getaddrinfo results are looked up in fixed tables that give each one a numeric code and a
 * text. An errno missing from the table keeps its own number and takes strerror's text, and an
 * unlisted lookup result falls back to "Host not found.". A timeout is reported as ETIMEDOUT.
 */
#include "platform/exceptions.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

EIdSocketError SocketError(int code, const std::string &text) {
    return EIdSocketError(code, "Socket Error # " + std::to_string(code) + "\r\n" + text);
}

}  // namespace

EIdSocketError SocketTimedOut() { return SocketErrorFromErrno(ETIMEDOUT); }

EIdSocketError SocketErrorFromLookup(int eai, int err) {
    struct Known {
        int eai;
        int code;
        const char *text;
    };
    static const Known known[] = {
        {EAI_NONAME, 11001, "Host not found."},
        {EAI_AGAIN, 11001, "Host not found."},
        {EAI_FAIL, 11003, "This is a non-recoverable error."},
        {EAI_NODATA, 11004, "Valid name, no data record of requested type."},
        {EAI_ADDRFAMILY, 11004, "Valid name, no data record of requested type."},
    };
    // For EAI_SYSTEM the real cause is the errno value the caller saved right after getaddrinfo.
    if (eai == EAI_SYSTEM) return SocketErrorFromErrno(err);
    if (eai == EAI_MEMORY) return SocketErrorFromErrno(ENOMEM);
    for (const Known &k : known)
        if (k.eai == eai) return SocketError(k.code, k.text);
    // Any lookup result not covered above, including ones missing from the table, reads as host
    // not found.
    return SocketError(11001, "Host not found.");
}

EIdSocketError SocketErrorFromErrno(int err) {
    struct Known {
        int err;
        int code;
        const char *text;
    };
    static const Known known[] = {
        {EINTR, 10004, "Interrupted system call."},
        {EBADF, 10009, "Bad file number."},
        {EACCES, 10013, "Access denied."},
        {EPERM, 10013, "Access denied."},
        {EFAULT, 10014, "Bad address."},
        {EINVAL, 10022, "Invalid argument."},
        {EMFILE, 10024, "Too many open files."},
        {ENFILE, 10024, "Too many open files."},
        {EPROTOTYPE, 10041, "Protocol wrong type for socket."},
        {ENOPROTOOPT, 10042, "Bad protocol option."},
        {EPROTONOSUPPORT, 10043, "Protocol not supported."},
        {ESOCKTNOSUPPORT, 10044, "Socket type not supported."},
        {EOPNOTSUPP, 10045, "Operation not supported on socket."},
        {EPFNOSUPPORT, 10046, "Protocol family not supported."},
        {EAFNOSUPPORT, 10047, "Address family not supported by protocol family."},
        {EADDRINUSE, 10048, "Address already in use."},
        {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
        {ENETDOWN, 10050, "Network is down."},
        {ENETUNREACH, 10051, "Network is unreachable."},
        {ENETRESET, 10052, "Net dropped connection or reset."},
        {ECONNABORTED, 10053, "Software caused connection abort."},
        {ECONNRESET, 10054, "Connection reset by peer."},
        {EPIPE, 10054, "Connection reset by peer."},
        {ENOBUFS, 10055, "No buffer space available."},
        {ENOMEM, 10055, "No buffer space available."},
        {ENOTCONN, 10057, "Socket is not connected."},
        {ETIMEDOUT, 10060, "Connection timed out."},
        {ECONNREFUSED, 10061, "Connection refused."},
        {EHOSTDOWN, 10064, "Host is down."},
        {EHOSTUNREACH, 10065, "No route to host."},
    };
    // By default the code is the errno number itself; a table entry replaces both code and text.
    int code = err;
    std::string text;
    for (const Known &k : known) {
        if (k.err == err) {
            code = k.code;
            text = k.text;
            break;
        }
    }
    if (text.empty()) text = std::strerror(err);
    return SocketError(code, text);
}

}  // namespace platform
