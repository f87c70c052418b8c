/*
 * Tests the SOCKS5 client against small scripted peers, each running a function on its own thread.
 * One peer listens on TCP loopback for real connections and closes; the other uses a
 * record-keeping socket pair so that single writes can be counted. The peer functions store what
 * they saw in variables of the test, captured by reference, so those variables are declared before
 * the peer, whose destructor joins the thread. Within a conversation the peer stores its findings
 * before it writes the reply the client is waiting for.
 */
#include "socks5_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using socks5::bytes;
using socks5::from_hex;

// A one-connection server on 127.0.0.1 (free port) whose side of the
// conversation is the given function, run on a thread of its own.
class fake_proxy {
public:
    // The socket is bound and listening before the thread starts, so a test can read the port and
    // connect at once; the connection waits in the backlog until it is accepted.
    explicit fake_proxy(std::function<void(tcp_stream&)> body) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len);
        listen(listen_fd_, 1);
        // Binding to port 0 lets the system pick a free one, and this call reads back which it
        // was.
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, body = std::move(body)] {
            pollfd p{listen_fd_, POLLIN, 0};
            // The limit of 10 seconds lets the thread end, and the destructor's join return, even
            // when a test fails before it connects.
            if (poll(&p, 1, 10000) != 1) return;
            tcp_stream peer(accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            // The peer stream lives until the body returns. The tests that expect a close depend
            // on the connection ending then.
            body(peer);
        });
    }
    ~fake_proxy() {
        // The thread still uses the listening socket, so it is joined before the socket is closed.
        thread_.join();
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_fd_;
    uint16_t port_;
    std::thread thread_;
};

// The same, over a local SEQPACKET pair instead of TCP: every write of the
// client is a record of its own and every read takes at most one record, so
// the number of reads counts the client's writes whatever the scheduling
// (over TCP a late reader gets several writes in one read).
class record_proxy {
public:
    // One end becomes the client's stream and the other moves into the thread, so there is no
    // connecting or accepting step.
    explicit record_proxy(std::function<void(tcp_stream&)> body) {
        int fds[2] = {-1, -1};
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        client_ = std::make_unique<tcp_stream>(fds[0]);
        thread_ = std::thread([fd = fds[1], body = std::move(body)] {
            tcp_stream peer(fd);
            body(peer);
        });
    }
    // The client's end is still open during the join, because members are destroyed after this
    // body. The peer function must therefore finish on its own, through its read deadlines, and
    // not wait for a close.
    ~record_proxy() { thread_.join(); }
    tcp_stream& client() { return *client_; }

private:
    std::unique_ptr<tcp_stream> client_;
    std::thread thread_;
};

// Writes `message` one byte per write (one record each over record_proxy).
void write_bytewise(tcp_stream& s, const bytes& message) {
    for (const uint8_t b : message) s.write_all(std::span(&b, 1), 5s);
}

// Reads until `n` bytes arrived, counting the reads it took.
bytes read_counting(tcp_stream& s, size_t n, int* reads) {
    bytes got;
    while (got.size() < n) {
        // Over SEQPACKET a read shorter than the record loses the rest of it, so n has to fall on
        // the end of a record.
        auto more = s.read_some(n - got.size(), 5s);
        if (!more || more->empty()) break;
        got.insert(got.end(), more->begin(), more->end());
        ++*reads;
    }
    return got;
}

// Version 5, one method, method 2: what the client offers when it has credentials.
const bytes kGreeting = from_hex("05 01 02");

// Covers the three address forms. The name "origin.test" has 11 characters, hence the length byte
// 0b. The last check relies on an odd number of hex digits being rejected.
TEST(Socks5Client, BuildsTheMessagesOfBothRfcs) {
    EXPECT_EQ(socks5::connect_request("127.0.0.1", 80), from_hex("05 01 00 01 7f 00 00 01 00 50"));
    EXPECT_EQ(socks5::connect_request("::1", 443), from_hex("05 01 00 04 00000000000000000000000000000001 01bb"));
    EXPECT_EQ(socks5::connect_request("origin.test", 8080), from_hex("05 01 00 03 0b 6f726967696e2e74657374 1f90"));
    EXPECT_EQ(socks5::user_password_request("app", "pw"), from_hex("01 03 617070 02 7077"));
    EXPECT_THROW(socks5::from_hex("0"), std::invalid_argument);
}

TEST(Socks5Client, OpeningSplitIntoPiecesAndPipelinedDataArriveWhole) {
    const bytes request = socks5::connect_request("origin.test", 80);
    const bytes expected_auth = socks5::user_password_request("user", "secret");
    int greeting_reads = 0, auth_reads = 0, request_reads = 0;
    bytes seen_greeting, seen_auth, seen_request;
    record_proxy proxy([&](tcp_stream& peer) {
        seen_greeting = read_counting(peer, 3, &greeting_reads);
        peer.write_all(from_hex("05 02"), 5s);
        seen_auth = read_counting(peer, expected_auth.size(), &auth_reads);
        peer.write_all(from_hex("01 00"), 5s);
        // Four more bytes than the request, because "DATA" is sent without waiting for the reply.
        seen_request = read_counting(peer, request.size() + 4, &request_reads);
        // A reply with a name: its length is read from the reply itself,
        // which comes split too.
        write_bytewise(peer, from_hex("05 00 00 03 02 6869 0050"));
    });
    socks5::connect_options options;
    options.credentials = {{"user", "secret"}};
    // No after_piece is set: the socket pair keeps every write apart, so no pause between pieces
    // is needed.
    options.piece_size = 1;
    options.data = socks5::from_text("DATA");
    const auto result = socks5::connect(proxy.client(), "origin.test", 80, options, 5s);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.final_reply.address, socks5::from_text("hi"));
    EXPECT_EQ(result.final_reply.port, 80);
    EXPECT_EQ(seen_greeting, kGreeting);
    EXPECT_EQ(seen_auth, expected_auth);
    bytes request_and_data = request;
    request_and_data.insert(request_and_data.end(), {'D', 'A', 'T', 'A'});
    EXPECT_EQ(seen_request, request_and_data);
    // One byte per write, and the data in one write of its own after the request.
    EXPECT_EQ(greeting_reads, 3);
    // The sub-negotiation is 13 bytes long, so 13 reads.
    EXPECT_EQ(auth_reads, static_cast<int>(expected_auth.size()));
    // The request takes 3 + 1 + 1 + 11 + 2 = 18 reads, and the data adds one.
    EXPECT_EQ(request_reads, static_cast<int>(request.size()) + 1);
}

TEST(Socks5Client, WholeOpeningInOneWriteBeforeAnyReply) {
    bytes seen;
    fake_proxy proxy([&](tcp_stream& peer) {
        bytes expected = from_hex("05 01 00");
        const bytes request = socks5::connect_request("127.0.0.1", 9);
        expected.insert(expected.end(), request.begin(), request.end());
        expected.push_back('x');
        // Everything is there before the proxy says a word.
        auto got = peer.read_exact(expected.size(), 5s);
        // Filled only if all 14 bytes (greeting 3, request 10, data 1) came while the proxy was
        // silent. A client that waited for the method reply would leave it empty.
        if (got) seen = *got;
        // Both replies go out together: 05 00 chooses the method and the other ten bytes answer
        // the request. The client has to split them by exact reads.
        peer.write_all(from_hex("05 00 05 00 00 01 00000000 0000"), 5s);
    });
    auto stream = tcp_stream::connect("127.0.0.1", proxy.port(), 5s);
    ASSERT_TRUE(stream);
    socks5::connect_options options;
    options.pipeline_all = true;
    options.data = {'x'};
    const auto result = socks5::connect(*stream, "127.0.0.1", 9, options, 5s);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(seen.empty());
}

// Each case writes all the proxy's bytes right after the greeting, so the request reply may arrive
// before the request is sent. In the cut case the header announces an IPv4 address, which needs 6
// more bytes with the port, but 2 follow.
TEST(Socks5Client, RefusalsAndCutRepliesAreReported) {
    struct Case {
        const char* name;
        bytes proxy_says;
        const char* error_start;
    } cases[] = {
        {"no acceptable method", from_hex("05 ff"), "method reply 05 ff"},
        {"request refused", from_hex("05 00 05 07 00 01 00000000 0000"), "request refused with code 7"},
        {"reply cut short", from_hex("05 00 05 00 00 01 0000"), "no request reply"},
        {"silence then close", {}, "no method reply"},
    };
    for (const auto& c : cases) {
        fake_proxy proxy([&](tcp_stream& peer) {
            peer.read_exact(3, 5s);
            peer.write_all(c.proxy_says, 5s);
            // Takes in the ten-byte request, if one comes, before the connection closes. Closing
            // with unread data can reset a TCP connection and cost the client the reply bytes it
            // has yet to read.
            peer.read_exact(10, 1s);
        });
        auto stream = tcp_stream::connect("127.0.0.1", proxy.port(), 5s);
        ASSERT_TRUE(stream);
        const auto result = socks5::connect(*stream, "127.0.0.1", 9, {}, 5s);
        EXPECT_FALSE(result.ok) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(result.error.rfind(c.error_start, 0), 0u) << c.name << ": " << result.error;
    }
}

// The proxy's two writes may arrive in one TCP segment. Step 2 still takes only its two bytes and
// leaves aa for step 3, which fails, so the closing step is not reached.
TEST(Socks5Client, ScriptStopsAtTheFirstMismatch) {
    fake_proxy proxy([](tcp_stream& peer) {
        auto got = peer.read_exact(3, 5s);
        peer.write_all(from_hex("05 00"), 5s);
        peer.write_all(from_hex("aa"), 5s);
    });
    auto stream = tcp_stream::connect("127.0.0.1", proxy.port(), 5s);
    ASSERT_TRUE(stream);
    const socks5::step steps[] = {
        socks5::step::send(from_hex("05 01 00")),
        socks5::step::expect(from_hex("05 00")),
        socks5::step::expect(from_hex("bb")),
        socks5::step::expect_close(),
    };
    std::string error;
    EXPECT_FALSE(socks5::run_script(*stream, steps, 5s, &error));
    EXPECT_EQ(error, "step 3: expected bb, got aa");
}

// The proxy echoes only once both single-byte sends have arrived, then its function returns and
// the connection ends. The last step must see that end with no bytes before it.
TEST(Socks5Client, ScriptSeesTheClose) {
    fake_proxy proxy([](tcp_stream& peer) {
        auto got = peer.read_exact(2, 5s);
        if (got) peer.write_all(*got, 5s);
    });
    auto stream = tcp_stream::connect("127.0.0.1", proxy.port(), 5s);
    ASSERT_TRUE(stream);
    const socks5::step steps[] = {
        socks5::step::send(from_hex("01")),
        socks5::step::send(from_hex("02")),
        socks5::step::expect(from_hex("01 02")),
        socks5::step::expect_close(),
    };
    std::string error;
    EXPECT_TRUE(socks5::run_script(*stream, steps, 5s, &error)) << error;
}

}  // namespace
