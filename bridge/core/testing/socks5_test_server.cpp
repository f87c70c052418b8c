#include "testing/socks5_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vqb::testing_support {

namespace {

bool read_exact(int fd, uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = recv(fd, out + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int bound_socket(int type, uint16_t& port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

void fill_pattern(uint8_t* out, size_t length, uint64_t offset) {
    for (size_t i = 0; i < length; ++i) {
        const uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
        out[i] = static_cast<uint8_t>(x >> 56);
    }
}

socks5_test_server::socks5_test_server(uint64_t reply_bytes, bool answer_first, answer_end end, bool reads_client)
    : reply_bytes_(reply_bytes), answer_first_(answer_first || !reads_client), answer_end_(end),
      reads_client_(reads_client) {
    listener_ = bound_socket(SOCK_STREAM, port_);
    listen(listener_, 128);
    udp_ = bound_socket(SOCK_DGRAM, udp_port_);
    acceptor_ = std::thread([this] { accept_loop(); });
    udp_thread_ = std::thread([this] { udp_loop(); });
}

socks5_test_server::~socks5_test_server() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    {
        std::lock_guard lock(lock_);
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    udp_thread_.join();
    for (std::thread& t : workers_) t.join();
    for (int fd : open_fds_) close(fd);
    close(listener_);
    close(udp_);
}

std::vector<socks5_test_server::session> socks5_test_server::sessions() {
    std::lock_guard lock(lock_);
    return sessions_;
}

std::vector<std::vector<uint8_t>> socks5_test_server::datagrams() {
    std::lock_guard lock(lock_);
    return datagrams_;
}

void socks5_test_server::close_associations() {
    std::lock_guard lock(lock_);
    for (int fd : control_fds_) shutdown(fd, SHUT_RDWR);
    control_fds_.clear();
}

void socks5_test_server::send_on_control_connections(std::span<const uint8_t> data) {
    std::lock_guard lock(lock_);
    for (int fd : control_fds_) write_all(fd, data.data(), data.size());
}

sockaddr_in socks5_test_server::association_address() {
    std::lock_guard lock(lock_);
    return last_sender_;
}

bool socks5_test_server::send_datagram(std::span<const uint8_t> datagram) {
    sockaddr_in to;
    {
        std::lock_guard lock(lock_);
        to = last_sender_;
    }
    if (to.sin_port == 0) return false;
    return sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

void socks5_test_server::accept_loop() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            if (stop_) return;
            continue;
        }
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            if (stop_) return;
            continue;
        }
        ++accepted_;
        std::lock_guard lock(lock_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void socks5_test_server::serve(int fd) {
    serve_session(fd);
    std::lock_guard lock(lock_);
    if (stop_) return;  // the destructor closes what is still open
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    control_fds_.erase(std::remove(control_fds_.begin(), control_fds_.end(), fd), control_fds_.end());
    close(fd);
}

void socks5_test_server::serve_session(int fd) {
    session s;
    uint8_t head[2];
    if (!read_exact(fd, head, 2)) return;
    s.greeting.assign(head, head + 2);
    std::vector<uint8_t> methods(head[1]);
    if (!read_exact(fd, methods.data(), methods.size())) return;
    s.greeting.insert(s.greeting.end(), methods.begin(), methods.end());
    const bool wants_user = std::find(methods.begin(), methods.end(), 2) != methods.end();
    const uint8_t method_reply[2] = {5, static_cast<uint8_t>(wants_user ? 2 : 0)};
    write_all(fd, method_reply, 2);
    if (wants_user) {
        uint8_t b[2];
        if (!read_exact(fd, b, 2)) return;
        s.auth.assign(b, b + 2);
        std::vector<uint8_t> rest(size_t{b[1]} + 1);
        if (!read_exact(fd, rest.data(), rest.size())) return;
        s.auth.insert(s.auth.end(), rest.begin(), rest.end());
        std::vector<uint8_t> password(rest.back());
        if (!read_exact(fd, password.data(), password.size())) return;
        s.auth.insert(s.auth.end(), password.begin(), password.end());
        const uint8_t ok[2] = {1, 0};
        write_all(fd, ok, 2);
    }
    uint8_t request[4];
    if (!read_exact(fd, request, 4)) return;
    s.request.assign(request, request + 4);
    size_t rest = request[3] == 1 ? 6 : request[3] == 4 ? 18 : 0;
    if (request[3] == 3) {
        uint8_t length;
        if (!read_exact(fd, &length, 1)) return;
        s.request.push_back(length);
        rest = size_t{length} + 2;
    }
    std::vector<uint8_t> tail(rest);
    if (!read_exact(fd, tail.data(), rest)) return;
    s.request.insert(s.request.end(), tail.begin(), tail.end());
    if (request[1] == 3) {
        uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(udp_port_ >> 8),
                             static_cast<uint8_t>(udp_port_)};
        {
            std::lock_guard lock(lock_);
            sessions_.push_back(s);
            control_fds_.push_back(fd);
        }
        write_all(fd, reply, sizeof reply);
        uint8_t sink[64];
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        return;
    }
    if (answer_end_ == answer_end::connect_refused) {
        {
            std::lock_guard lock(lock_);
            sessions_.push_back(s);
        }
        const uint8_t refusal[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        write_all(fd, refusal, sizeof refusal);
        return;
    }
    const uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
    write_all(fd, reply, sizeof reply);
    auto send_answer = [&] {
        std::vector<uint8_t> chunk(65536);
        for (uint64_t sent = 0; sent < reply_bytes_;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), reply_bytes_ - sent));
            fill_pattern(chunk.data(), n, sent);
            if (!write_all(fd, chunk.data(), n)) return;
            sent += n;
        }
        if (answer_end_ == answer_end::kept_open) return;
        if (answer_end_ == answer_end::orderly) {
            shutdown(fd, SHUT_WR);
            return;
        }
        // Closed once the session is over (serve): with no time to linger,
        // that sends the reset. Ending the receiving side ends the session.
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        shutdown(fd, SHUT_RD);
    };
    std::thread answer;
    if (answer_first_) answer = std::thread(send_answer);
    if (!reads_client_) {
        for (;;) {
            pollfd p{fd, 0, 0};  // no events asked for: only a reset or a hang-up ends it
            if (poll(&p, 1, 100) > 0 || stop_) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        s.client_reset = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNRESET;
        answer.join();
        std::lock_guard lock(lock_);
        sessions_.push_back(s);
        return;
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            s.client_reset = n < 0 && errno == ECONNRESET;
            break;
        }
        s.received += static_cast<uint64_t>(n);
        s.received_hash = fnv1a(s.received_hash, buffer.data(), static_cast<size_t>(n));
    }
    // Recorded before the answer ends, so a client that saw the end finds it.
    {
        std::lock_guard lock(lock_);
        sessions_.push_back(s);
    }
    if (answer_first_) answer.join();
    else send_answer();
}

void socks5_test_server::udp_loop() {
    std::vector<uint8_t> buffer(70000);
    while (!stop_) {
        pollfd p{udp_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        {
            std::lock_guard lock(lock_);
            datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
            last_sender_ = from;
        }
        sendto(udp_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

}  // namespace vqb::testing_support
