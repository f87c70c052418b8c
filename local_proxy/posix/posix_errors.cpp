#include "pelorin_posix.h"

#undef strerror

namespace {

struct winsock_code {
    int wsa;
    int posix;
};

constexpr winsock_code kWinsockCodes[] = {
    {WSAEWOULDBLOCK, EAGAIN},         {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},          {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},      {WSAECONNABORTED, ECONNABORTED},
    {WSAEADDRINUSE, EADDRINUSE},      {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETUNREACH, ENETUNREACH},    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAENETDOWN, ENETDOWN},          {WSAENETRESET, ENETRESET},
    {WSAETIMEDOUT, ETIMEDOUT},        {WSAEINTR, EINTR},
    {WSAEINVAL, EINVAL},              {WSAEBADF, EBADF},
    {WSAENOTSOCK, ENOTSOCK},          {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOBUFS},            {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEPFNOSUPPORT, EAFNOSUPPORT},  {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},      {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},          {WSAESHUTDOWN, EPIPE},
    {WSAEACCES, EACCES},              {WSAEFAULT, EFAULT},
    {WSAEMSGSIZE, EMSGSIZE},          {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAENOPROTOOPT, ENOPROTOOPT},    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSANOTINITIALISED, EIO},         {WSASYSNOTREADY, EIO},
};

struct error_text {
    int code;
    const char* text;
};

// The runtime knows texts only for the classic codes, and not always the
// ones Linux prints; velbo's log lines carry these.
constexpr error_text kTexts[] = {
    {0, "Success"},
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {EPIPE, "Broken pipe"},
    {ENOSYS, "Function not implemented"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EDESTADDRREQ, "Destination address required"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EISCONN, "Transport endpoint is already connected"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOPROTOOPT, "Protocol not available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ETIMEDOUT, "Connection timed out"},
};

}  // namespace

int posix_errno_from_winsock(int wsa_error) {
    for (const winsock_code& c : kWinsockCodes)
        if (c.wsa == wsa_error) return c.posix;
    return wsa_error < WSABASEERR ? wsa_error : EIO;
}

const char* posix_strerror(int code) {
    for (const error_text& t : kTexts)
        if (t.code == code) return t.text;
    return strerror(code);
}
