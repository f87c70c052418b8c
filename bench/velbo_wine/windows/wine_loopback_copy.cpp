// The plainest Windows relay: every connection to 127.0.0.1:<listen port> is
// joined to 127.0.0.1:<target port>, a blocking thread copying each way. Run
// under Wine beside velbo.exe it shows what Wine alone costs a relay.
//   wine_loopback_copy.exe <listen port> <target port>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Copies until the sender ends, then passes the end on.
void copy(SOCKET from, SOCKET to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const int got = recv(from, buf.data(), static_cast<int>(buf.size()), 0);
        if (got <= 0) break;
        for (int at = 0; at < got;) {
            const int sent = send(to, buf.data() + at, got - at, 0);
            if (sent <= 0) return (void)shutdown(from, SD_RECEIVE);
            at += sent;
        }
    }
    shutdown(to, SD_SEND);
}

void join(SOCKET client, unsigned short target_port) {
    const SOCKET target = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = loopback(target_port);
    if (target != INVALID_SOCKET && connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const BOOL one = TRUE;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        setsockopt(target, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        std::thread up(copy, client, target);
        copy(target, client);
        up.join();
    }
    if (target != INVALID_SOCKET) closesocket(target);
    closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: wine_loopback_copy <listen port> <target port>\n");
        return 2;
    }
    const auto listen_port = static_cast<unsigned short>(atoi(argv[1]));
    const auto target_port = static_cast<unsigned short>(atoi(argv[2]));
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = loopback(listen_port);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        fprintf(stderr, "wine_loopback_copy: cannot listen on port %u\n", listen_port);
        return 2;
    }
    for (SOCKET c; (c = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;) std::thread(join, c, target_port).detach();
    return 1;
}
