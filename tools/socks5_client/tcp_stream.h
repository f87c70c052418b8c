// A blocking TCP connection for tests and tools where every wait has a
// deadline: nothing here can hang past the time it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

using std::chrono::milliseconds;

// How a stream read through to its end ended: in order, with a reset, or
// neither (another error, the deadline, or more than the reader takes).
enum class stream_end { orderly, reset, none };
std::ostream& operator<<(std::ostream& out, stream_end end);

struct stream_rest {
    std::vector<uint8_t> bytes;
    stream_end end = stream_end::none;
};

// Everything the socket (blocking or not) receives until its stream ends,
// at most `limit` bytes.
stream_rest read_rest(int fd, milliseconds deadline, size_t limit = 1 << 30);

class tcp_stream {
public:
    // Connects to an IP literal; nullopt when that fails or takes longer than `deadline`.
    static std::optional<tcp_stream> connect(const std::string& host, uint16_t port, milliseconds deadline);
    explicit tcp_stream(int fd) : fd_(fd) {}
    tcp_stream(tcp_stream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    tcp_stream& operator=(tcp_stream&& other) noexcept;
    ~tcp_stream();

    int fd() const { return fd_; }
    bool write_all(std::span<const uint8_t> bytes, milliseconds deadline);
    bool write_all(std::string_view text, milliseconds deadline);
    // Exactly `n` bytes; nullopt on end of stream, error or deadline.
    std::optional<std::vector<uint8_t>> read_exact(size_t n, milliseconds deadline);
    // What arrives first, at most `max` bytes; empty at end of stream; nullopt on error or deadline.
    std::optional<std::vector<uint8_t>> read_some(size_t max, milliseconds deadline);
    // Everything until the peer closes; nullopt on error, deadline, or more than `limit` bytes.
    std::optional<std::vector<uint8_t>> read_to_end(milliseconds deadline, size_t limit = 1 << 30);
    void shutdown_write();
    // Waits until a peer on this machine has read everything sent to it so
    // far: all of it acknowledged, and nothing left in the receive queue of
    // the peer's socket (as /proc/net/tcp shows it). False at the deadline or
    // when that socket is not found.
    bool wait_until_peer_read(milliseconds deadline) const;

private:
    bool wait_for(short events, std::chrono::steady_clock::time_point until) const;
    int fd_ = -1;
};

// Waits until a connected TCP socket on this machine whose local port is
// `port` holds bytes its program has not read (as /proc/net/tcp and tcp6
// show it). False at the deadline.
bool wait_until_unread_at_port(uint16_t port, milliseconds deadline);
