// A SOCKS5 server of our own for the relay tests and the benchmark, on
// loopback: it records what clients send, answers every CONNECT with success
// (unless told to refuse them) and then serves as the destination itself (it
// hashes what arrives and, after the client's end of stream, sends a reply
// stream), and answers UDP ASSOCIATE with a relay socket of its own that
// reflects every datagram; tests send replies of their own making from that
// socket too.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vqb::testing_support {

// FNV-1a over a byte stream, continued across calls.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t length);
inline constexpr uint64_t fnv_start = 0xcbf29ce484222325ull;
// The bytes of a deterministic stream of `length` bytes, from `offset` on.
void fill_pattern(uint8_t* out, size_t length, uint64_t offset);

// How the server ends its answer: with an end of stream, with a reset (as a
// proxy that fails does), or not before the client's end of stream; or it
// refuses every CONNECT (reply 5, then an end of stream) and answers nothing.
enum class answer_end { orderly, reset, kept_open, connect_refused };

class socks5_test_server {
public:
    // `reply_bytes`: how many bytes the server sends after a CONNECT
    // (after the client's end of stream, or at once when `answer_first`).
    // Without `reads_client` it reads nothing the client sends after the
    // CONNECT (a destination that stops taking bytes) and answers at once;
    // such a session ends when the client resets it or the server ends.
    explicit socks5_test_server(uint64_t reply_bytes = 0, bool answer_first = false,
                                answer_end end = answer_end::orderly, bool reads_client = true);
    ~socks5_test_server();
    socks5_test_server(const socks5_test_server&) = delete;
    socks5_test_server& operator=(const socks5_test_server&) = delete;

    uint16_t port() const { return port_; }
    uint16_t udp_port() const { return udp_port_; }

    struct session {
        std::vector<uint8_t> greeting, auth, request;
        uint64_t received = 0;
        uint64_t received_hash = fnv_start;
        bool client_reset = false;  // the client's side ended with a reset, not an end of stream
    };
    std::vector<session> sessions();
    size_t accepted() const { return accepted_.load(); }
    // Datagrams the UDP relay socket received, header included.
    std::vector<std::vector<uint8_t>> datagrams();
    // Closes every control connection of an association.
    void close_associations();
    // Sends `data` on every control connection of an association.
    void send_on_control_connections(std::span<const uint8_t> data);
    // Where the client's association sends from: the sender of the last
    // datagram the UDP relay socket received (port 0 before any).
    sockaddr_in association_address();
    // Sends `datagram` from the UDP relay socket to the sender of the last
    // datagram it received (the client's association); false before any.
    bool send_datagram(std::span<const uint8_t> datagram);

private:
    void accept_loop();
    void serve(int fd);
    void serve_session(int fd);
    void udp_loop();

    int listener_ = -1;
    int udp_ = -1;
    uint16_t port_ = 0;
    uint16_t udp_port_ = 0;
    uint64_t reply_bytes_;
    bool answer_first_;
    answer_end answer_end_;
    bool reads_client_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex lock_;
    std::vector<session> sessions_;
    std::vector<std::vector<uint8_t>> datagrams_;
    sockaddr_in last_sender_{};
    std::vector<int> open_fds_;
    std::vector<int> control_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    std::thread udp_thread_;
};

}  // namespace vqb::testing_support
