#include "pelorin_posix.h"

#include <io.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>

#include "posix_console.h"

#undef socket  // the layer's own calls go to Winsock

namespace {

// Winsock must be started before the first socket or name lookup; velbo's
// program and tests reach this file through their first socket call. The
// console events are taken over at the same time, before the loop starts.
struct winsock_session {
    winsock_session() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        install_console_signals();
    }
    ~winsock_session() { WSACleanup(); }
};
const winsock_session session;

SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Records the Winsock error as errno; returns -1 for the caller to pass on.
int fail() {
    errno = posix_errno_from_winsock(WSAGetLastError());
    return -1;
}

int result(int rc) { return rc == SOCKET_ERROR ? fail() : rc; }

int set_nonblocking(int fd, bool on) {
    u_long mode = on ? 1 : 0;
    return result(ioctlsocket(handle(fd), FIONBIO, &mode));
}

int clamp(size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

// POSIX gives a socket's send and receive time-outs as a timeval, Winsock
// takes a DWORD of milliseconds.
bool is_time_out(int level, int name) { return level == SOL_SOCKET && (name == SO_SNDTIMEO || name == SO_RCVTIMEO); }

// Rounded up, so that a time-out under a millisecond does not become none.
// -1 (EDOM, as Linux) for microseconds out of range.
int64_t time_out_ms(const timeval& tv) {
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) return -1;
    if (tv.tv_sec < 0) return 0;  // no time-out, as Linux takes it
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return std::min<int64_t>(ms, 0xFFFFFFFE);  // all ones would read as "none" too
}

}  // namespace

int posix_socket(int family, int type, int protocol) {
    const bool nonblocking = (type & SOCK_NONBLOCK) != 0;
    const SOCKET s = ::socket(family, type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK), protocol);
    if (s == INVALID_SOCKET) return fail();
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const int fd = static_cast<int>(s);
    if (nonblocking && set_nonblocking(fd, true) != 0) {
        const int saved = errno;
        closesocket(s);
        errno = saved;
        return -1;
    }
    return fd;
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(handle(fd), addr, len) == 0) return 0;
    // A non-blocking connect that has started reads "in progress" on POSIX.
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        errno = EINPROGRESS;
        return -1;
    }
    return fail();
}

int bind(int fd, const sockaddr* addr, socklen_t len) { return result(::bind(handle(fd), addr, len)); }

int listen(int fd, int backlog) { return result(::listen(handle(fd), backlog)); }

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    const SOCKET s = ::accept(handle(fd), addr, len);
    if (s == INVALID_SOCKET) return fail();
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const int accepted = static_cast<int>(s);
    // Winsock hands on the listener's non-blocking mode; POSIX does not.
    if (set_nonblocking(accepted, (flags & SOCK_NONBLOCK) != 0) != 0) {
        const int saved = errno;
        closesocket(s);
        errno = saved;
        return -1;
    }
    return accepted;
}

int accept(int fd, sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, 0); }

ssize_t send(int fd, const void* buf, size_t n, int flags) {
    return result(::send(handle(fd), static_cast<const char*>(buf), clamp(n), flags));
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
    return result(::recv(handle(fd), static_cast<char*>(buf), clamp(n), flags));
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len) {
    return result(::sendto(handle(fd), static_cast<const char*>(buf), clamp(n), flags, to, to_len));
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* from_len) {
    const int rc = ::recvfrom(handle(fd), static_cast<char*>(buf), clamp(n), flags, from, from_len);
    // A datagram longer than the buffer arrives cut, as on POSIX.
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return static_cast<ssize_t>(n);
    return result(rc);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    // Windows lets a second socket take over a port bound with SO_REUSEADDR;
    // its plain bind already reuses ports in TIME_WAIT as POSIX's option does.
    if (level == SOL_SOCKET && name == SO_REUSEADDR) return 0;
    if (is_time_out(level, name)) {
        if (!value || len < static_cast<socklen_t>(sizeof(timeval))) {
            errno = EINVAL;
            return -1;
        }
        const int64_t ms = time_out_ms(*static_cast<const timeval*>(value));
        if (ms < 0) {
            errno = EDOM;
            return -1;
        }
        const DWORD dword = static_cast<DWORD>(ms);
        return result(::setsockopt(handle(fd), level, name, reinterpret_cast<const char*>(&dword), sizeof dword));
    }
    return result(::setsockopt(handle(fd), level, name, static_cast<const char*>(value), len));
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    if (is_time_out(level, name)) {
        if (!value || !len || *len < static_cast<socklen_t>(sizeof(timeval))) {
            errno = EINVAL;
            return -1;
        }
        DWORD ms = 0;
        int ms_len = sizeof ms;
        if (::getsockopt(handle(fd), level, name, reinterpret_cast<char*>(&ms), &ms_len) != 0) return fail();
        auto* tv = static_cast<timeval*>(value);
        tv->tv_sec = static_cast<long>(ms / 1000);
        tv->tv_usec = static_cast<long>(ms % 1000 * 1000);
        *len = sizeof(timeval);
        return 0;
    }
    if (::getsockopt(handle(fd), level, name, static_cast<char*>(value), len) != 0) return fail();
    if (level == SOL_SOCKET && name == SO_ERROR && value && *len >= static_cast<socklen_t>(sizeof(int))) {
        int* err = static_cast<int*>(value);
        if (*err != 0) *err = posix_errno_from_winsock(*err);
    }
    return 0;
}

int getsockname(int fd, sockaddr* addr, socklen_t* len) { return result(::getsockname(handle(fd), addr, len)); }

int getpeername(int fd, sockaddr* addr, socklen_t* len) { return result(::getpeername(handle(fd), addr, len)); }

int shutdown(int fd, int how) { return result(::shutdown(handle(fd), how)); }

int close(int fd) {
    if (closesocket(handle(fd)) == 0) return 0;
    if (WSAGetLastError() == WSAENOTSOCK) return _close(fd);
    return fail();
}

int read(int fd, void* buf, unsigned int n) {
    const int rc = ::recv(handle(fd), static_cast<char*>(buf), clamp(n), 0);
    if (rc != SOCKET_ERROR) return rc;
    if (WSAGetLastError() == WSAENOTSOCK) return _read(fd, buf, n);
    return fail();
}

int write(int fd, const void* buf, unsigned int n) {
    const int rc = ::send(handle(fd), static_cast<const char*>(buf), clamp(n), 0);
    if (rc != SOCKET_ERROR) return rc;
    if (WSAGetLastError() == WSAENOTSOCK) return _write(fd, buf, n);
    return fail();
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = va_arg(ap, int);
    va_end(ap);
    return _open(path, flags, mode);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int arg = (cmd == F_SETFL || cmd == F_SETFD) ? va_arg(ap, int) : 0;
    va_end(ap);
    switch (cmd) {
    case F_GETFL:
    case F_GETFD:
        return 0;
    case F_SETFL:
        return set_nonblocking(fd, (arg & O_NONBLOCK) != 0);
    case F_SETFD:
        return 0;  // sockets are made non-inheritable when created
    default:
        errno = EINVAL;
        return -1;
    }
}
