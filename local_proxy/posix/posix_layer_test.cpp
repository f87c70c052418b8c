// The POSIX layer over Winsock: what velbo reads back from failed calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "relay/tcp_session.h"

namespace {

// A listening socket on an ephemeral loopback port.
struct loopback_listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in addr{};
    loopback_listener() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    ~loopback_listener() { close(fd); }
};

int nonblocking_socket() {
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    return fd;
}

// Waits (bounded) until a connect attempt has finished; its SO_ERROR.
int connect_outcome(int fd) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(fd), &writable);
    FD_SET(static_cast<SOCKET>(fd), &failed);
    timeval limit{10, 0};
    EXPECT_EQ(select(0, nullptr, &writable, &failed, &limit), 1);
    int err = -1;
    socklen_t len = sizeof err;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    return err;
}

TEST(PosixLayer, NonBlockingConnectIsInProgressThenRefusedOrDone) {
    sockaddr_in closed_port;
    {
        loopback_listener gone;
        closed_port = gone.addr;
    }
    const int refused = nonblocking_socket();
    errno = 0;
    ASSERT_EQ(connect(refused, reinterpret_cast<const sockaddr*>(&closed_port), sizeof closed_port), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    EXPECT_EQ(connect_outcome(refused), ECONNREFUSED);
    EXPECT_STREQ(strerror(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(close(refused), 0);

    loopback_listener listener;
    const int fd = nonblocking_socket();
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    EXPECT_EQ(connect_outcome(fd), 0);
    const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(accepted, 0);

    // Nothing to read yet: "would block", as velbo's relay expects it.
    char byte = 0;
    errno = 0;
    EXPECT_EQ(recv(accepted, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    const int one = 1;
    EXPECT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    close(fd);
    close(accepted);
}

TEST(PosixLayer, TakenPortReadsAddressInUse) {
    loopback_listener taken;
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int one = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    errno = 0;
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&taken.addr), sizeof taken.addr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_STREQ(strerror(errno), "Address already in use");
    close(fd);
}

TEST(PosixLayer, ClosedDescriptorReadsBadDescriptor) {
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(close(fd), 0);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
    EXPECT_TRUE(errno == ENOTSOCK || errno == EBADF) << errno;
}

TEST(PosixLayer, ErrorTextsAreLinuxTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {EAGAIN, "Resource temporarily unavailable"},
        {EINPROGRESS, "Operation now in progress"},
        {ECONNRESET, "Connection reset by peer"},
        {ETIMEDOUT, "Connection timed out"},
        {ENETUNREACH, "Network is unreachable"},
        {EINTR, "Interrupted system call"},
    };
    for (const auto& c : cases) EXPECT_STREQ(strerror(c.code), c.text) << c.code;
    EXPECT_EQ(posix_errno_from_winsock(WSAEWOULDBLOCK), EAGAIN);
    EXPECT_EQ(posix_errno_from_winsock(WSAECONNABORTED), ECONNABORTED);
    EXPECT_EQ(posix_errno_from_winsock(ENOMEM), ENOMEM);  // runtime codes pass through
}

// velbo gives its UDP sockets time-outs as a timeval; Winsock holds them as
// milliseconds, and reading them back gives the timeval again.
TEST(PosixLayer, SocketTimeOutsReachWinsockAsMilliseconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    const struct {
        int name;
        timeval given;
        DWORD held;  // milliseconds
    } cases[] = {
        {SO_RCVTIMEO, {1, 0}, 1000},
        {SO_SNDTIMEO, {2, 250000}, 2250},
        {SO_RCVTIMEO, {0, 1}, 1},  // under a millisecond is not "none"
    };
    for (const auto& c : cases) {
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, c.name, &c.given, sizeof c.given), 0) << c.held;
        DWORD held = 0;
        int held_len = sizeof held;
        ASSERT_EQ(::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, c.name, reinterpret_cast<char*>(&held), &held_len), 0);
        EXPECT_EQ(held, c.held);
        timeval back{};
        socklen_t back_len = sizeof back;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, c.name, &back, &back_len), 0);
        EXPECT_EQ(back.tv_sec * 1000 + back.tv_usec / 1000, static_cast<long>(c.held));
        EXPECT_EQ(back_len, static_cast<socklen_t>(sizeof back));
    }
    const timeval bad{1, 1000000};
    errno = 0;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bad, sizeof bad), -1);
    EXPECT_EQ(errno, EDOM);
    close(fd);
}

// velbo passes a failed side on by closing the other with no time to linger.
// Through the layer that setting reaches Winsock whole (its LINGER is two
// u_shorts where POSIX has two ints), which makes closesocket a hard close: a
// reset at the peer. Wine closes every socket in order, so the reset itself
// shows only on Windows.
TEST(PosixLayer, ResetOnCloseAsksWinsockForAHardClose) {
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    reset_on_close(fd);
    LINGER held{};
    int held_len = sizeof held;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&held), &held_len), 0);
    EXPECT_EQ(held.l_onoff, 1);
    EXPECT_EQ(held.l_linger, 0);
    EXPECT_EQ(close(fd), 0);
}

TEST(PosixLayer, RandomBytesComeFromTheSystem) {
    std::array<unsigned char, 64> a{}, b{};
    EXPECT_EQ(getrandom(a.data(), a.size(), 0), 64);
    EXPECT_EQ(getrandom(b.data(), b.size(), 0), 64);
    EXPECT_NE(a, b);
}

TEST(PosixLayer, OpenFileLimitIsAcceptedAndLeftAlone) {
    const rlimit limit{1024, 1024};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
