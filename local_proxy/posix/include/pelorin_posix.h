// The POSIX functions velbo calls, on top of Winsock and the Windows runtime.
//
// Descriptors are Winsock SOCKET values held in an int (Windows keeps socket
// handles within 32 bits), the same values libev's select backend watches.
// Failing calls set errno to the POSIX code of the Winsock error, so velbo's
// checks for "would block", "in progress" or "refused" and its log texts read
// as on Linux. Included only in the Windows build, through the POSIX-named
// headers beside this one.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

// --- sockets ---------------------------------------------------------------
#define MSG_NOSIGNAL 0
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
// Windows sockets are never inherited by the programs velbo does not start.
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

typedef unsigned short sa_family_t;

int posix_socket(int family, int type, int protocol);
#define socket(family, type, protocol) posix_socket((family), (type), (protocol))

int connect(int fd, const sockaddr* addr, socklen_t len);
int bind(int fd, const sockaddr* addr, socklen_t len);
int listen(int fd, int backlog);
int accept(int fd, sockaddr* addr, socklen_t* len);
ssize_t send(int fd, const void* buf, size_t n, int flags);
ssize_t recv(int fd, void* buf, size_t n, int flags);
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len);
ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* from_len);
int setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int getsockopt(int fd, int level, int name, void* value, socklen_t* len);
int getsockname(int fd, sockaddr* addr, socklen_t* len);
int getpeername(int fd, sockaddr* addr, socklen_t* len);
int shutdown(int fd, int how);
int accept4(int fd, sockaddr* addr, socklen_t* len, int flags);  // SOCK_NONBLOCK, SOCK_CLOEXEC
// Winsock takes char buffers: these keep calls with them from being ambiguous.
inline ssize_t send(int fd, const char* buf, size_t n, int flags) {
    return send(fd, static_cast<const void*>(buf), n, flags);
}
inline ssize_t recv(int fd, char* buf, size_t n, int flags) { return recv(fd, static_cast<void*>(buf), n, flags); }
inline ssize_t sendto(int fd, const char* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len) {
    return sendto(fd, static_cast<const void*>(buf), n, flags, to, to_len);
}
inline ssize_t recvfrom(int fd, char* buf, size_t n, int flags, sockaddr* from, socklen_t* from_len) {
    return recvfrom(fd, static_cast<void*>(buf), n, flags, from, from_len);
}
inline ssize_t send(int fd, const char* buf, int n, int flags) {
    return send(fd, static_cast<const void*>(buf), static_cast<size_t>(n), flags);
}
inline ssize_t recv(int fd, char* buf, int n, int flags) {
    return recv(fd, static_cast<void*>(buf), static_cast<size_t>(n), flags);
}

// --- descriptors -----------------------------------------------------------
#ifndef O_RDONLY
#define O_RDONLY 0x0000
#endif
#define O_NONBLOCK 0x4000
#define O_CLOEXEC 0x80000
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1

// The runtime declares these for its own file numbers (io.h); the layer's
// definitions take their place in velbo's programs and hand file numbers
// that are not sockets on to the runtime.
extern "C" {
int close(int fd);
int read(int fd, void* buf, unsigned int n);
int write(int fd, const void* buf, unsigned int n);
int open(const char* path, int flags, ...);
}
// F_GETFL / F_SETFL (O_NONBLOCK) and F_GETFD / F_SETFD on sockets.
int fcntl(int fd, int cmd, ...);

// --- errors ----------------------------------------------------------------
// POSIX code of a Winsock error; the runtime's own codes pass through.
int posix_errno_from_winsock(int wsa_error);
// The texts Linux gives, also for the socket codes the runtime has no text for.
const char* posix_strerror(int code);
#define strerror posix_strerror

// --- signals ---------------------------------------------------------------
// Windows raises neither: they exist so that ignoring them costs nothing.
#define SIGPIPE 13
#define SIGHUP 1

// --- limits, randomness, clocks, stdio -------------------------------------
#define RLIMIT_NOFILE 7
typedef unsigned long rlim_t;
struct rlimit {
    rlim_t rlim_cur;
    rlim_t rlim_max;
};
// Windows has no per-process descriptor limit to set: logs that and succeeds.
int setrlimit(int resource, const struct rlimit* limit);

// The system's preferred random generator; flags are ignored.
ssize_t getrandom(void* buf, size_t n, unsigned int flags);

void flockfile(FILE* f);
void funlockfile(FILE* f);
