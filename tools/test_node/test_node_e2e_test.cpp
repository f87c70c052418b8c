// The test node as a program, in a network namespace of the test's own, with
// the origin server behind it and the client side of the protocol played by
// the test (node_test_client.h).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "e2e_harness.h"
#include "node_test_client.h"
#include "origin_body.h"
#include "sockets.h"
#include "tcp_stream.h"

namespace {

using namespace std::chrono_literals;
using e2e::node_settings;
using e2e::service;

// Bounds each wait on the node or the origin, so that a stuck process fails the test instead of
// hanging it.
constexpr milliseconds kWait = 20s;

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One connection to the node, seen from velbo's side.
class node_session {
public:
    // The codec remembers whether the opening was sent and how far the answer was read, so each
    // connection needs a fresh session.
    node_session(tcp_stream stream, const client_settings& settings) : stream_(std::move(stream)), codec_(settings) {}

    // One call is one wrap(): with "tls" each send after the first becomes a record of its own.
    bool send(std::span<const uint8_t> plain) { return stream_.write_all(codec_.wrap(plain), kWait); }
    // Everything the node sends until it closes, unwrapped; nullopt when it
    // does not close in time or sends something malformed.
    std::optional<bytes> receive_all() {
        // The raw bytes are collected up to the end of the stream and unwrapped in one go. This
        // works only if the other side closes, which is why the requests in these tests ask for
        // "Connection: close".
        const auto raw = stream_.read_to_end(kWait);
        bytes plain;
        if (!raw || !codec_.unwrap(*raw, plain)) return std::nullopt;
        return plain;
    }
    // Gives the raw connection, for answers that must be compared as they come, without the codec.
    tcp_stream& stream() { return stream_; }

private:
    tcp_stream stream_;
    node_test_client codec_;
};

// Returns null when the connection fails, so callers check the pointer before using it.
std::unique_ptr<node_session> open_session(service& node, const client_settings& settings) {
    auto stream = tcp_stream::connect("127.0.0.1", node.port(), kWait);
    if (!stream) return nullptr;
    return std::make_unique<node_session>(std::move(*stream), settings);
}

struct http_reply {
    std::string head;
    bytes body;
};

// The head keeps its closing blank line and the body starts right behind it. Without a blank line
// everything counts as head and the body is empty, so a cut-off reply fails the body checks.
http_reply split_reply(const bytes& all) {
    const std::string_view s(reinterpret_cast<const char*>(all.data()), all.size());
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return {std::string(s), {}};
    return {std::string(s.substr(0, end + 4)), bytes(all.begin() + static_cast<ptrdiff_t>(end + 4), all.end())};
}

std::string body_text(const bytes& all) {
    const bytes body = split_reply(all).body;
    return std::string(body.begin(), body.end());
}

// "Connection: close" makes the origin end the connection after its reply; receive_all() depends
// on that end.
std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
}

client_settings client_for(const node_settings& node) {
    client_settings c;
    c.cipher = *parse_cipher_name(node.cipher);
    c.key = node.key;
    c.obfs = *parse_obfs_name(node.obfs);
    return c;
}

class TestNode : public e2e::network_test {};

class TestNodeCombination : public TestNode,
                            public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {};

// Both directions, large enough to cross many chunks and records: a download
// whose request rides in the opening, and an upload that follows a bare
// request header in small writes.
TEST_P(TestNodeCombination, CarriesBothDirectionsIntact) {
    service& origin = start_origin();
    // The mapping lets the request carry a name (ATYP 3) while the node connects to the loopback
    // address.
    const node_settings settings{.cipher = std::get<0>(GetParam()),
                                 .key = "combination key",
                                 .obfs = std::get<1>(GetParam()),
                                 .names = {{"origin.test", "127.0.0.1"}}};
    service& node = start_node(settings);
    const client_settings client = client_for(settings);
    const uint16_t origin_port = origin.port();

    constexpr size_t kDownload = 3'000'000;
    auto download = open_session(node, client);
    ASSERT_TRUE(download);
    // The request block and the GET go out in one send, so with "http" they form the body behind
    // the header and with "tls" the session ticket.
    ASSERT_TRUE(download->send(concat(node_request_bytes("base$curl", "pw", "origin.test", origin_port),
                                      text(get_request("/bytes/" + std::to_string(kDownload))))));
    const auto got = download->receive_all();
    ASSERT_TRUE(got) << node.err();
    const http_reply reply = split_reply(*got);
    EXPECT_EQ(reply.head.substr(0, 15), "HTTP/1.1 200 OK");
    // The size is compared apart from the digest so that a truncated download is told from a
    // damaged one.
    EXPECT_EQ(reply.body.size(), kDownload);
    EXPECT_EQ(sha256_hex(reply.body), origin_body_sha256(kDownload));

    bytes upload_body(1'000'000);
    // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern: byte 0 is 0 but
    // byte 256 is 1792 + 1, which is 1 modulo 256. Chunks that are lost or swapped therefore
    // change the digest.
    for (size_t i = 0; i < upload_body.size(); ++i) upload_body[i] = static_cast<uint8_t>(i * 7 + i / 251);
    auto upload = open_session(node, client);
    ASSERT_TRUE(upload);
    // The request block travels alone here, so the node has to handle an opening that brings no
    // payload. Empty user and password are accepted because the settings name none.
    ASSERT_TRUE(upload->send(node_request_bytes("", "", "origin.test", origin_port)));
    ASSERT_TRUE(upload->send(text("POST /sha256 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(upload_body.size()) + "\r\n\r\n")));
    // 1,000,000 bytes make 333 writes of 3000 and a last one of 1000, which std::min cuts to size.
    for (size_t at = 0; at < upload_body.size(); at += 3000)
        ASSERT_TRUE(upload->send(std::span(upload_body).subspan(at, std::min<size_t>(3000, upload_body.size() - at))));
    // The client does not close its sending side; the Content-Length above tells the origin where
    // the body ends.
    const auto answer = upload->receive_all();
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_text(*answer), sha256_hex(upload_body) + "\n");

    // The download was finished before the upload was opened, so the order of the two events is
    // fixed and they can be checked by index.
    const auto accepted = node.wait_for_events("accept", 2, kWait);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].format(), "accept user=base$curl password=pw atyp=3 host=origin.test port=" +
                                        std::to_string(origin_port));
    EXPECT_EQ(accepted[1].format(),
              "accept user= password= atyp=3 host=origin.test port=" + std::to_string(origin_port));
}

INSTANTIATE_TEST_SUITE_P(CipherTimesObfuscation, TestNodeCombination,
                         ::testing::Combine(::testing::Values("none", "salsa20", "xchacha20-ietf-poly1305"),
                                            ::testing::Values("none", "http", "tls")),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param);
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "xchacha20-ietf-poly1305_tls" becomes
                             // "xchacha20_ietf_poly1305_tls".
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST_F(TestNode, AddressTypesOneAndFourReachTheirAddresses) {
    service& origin = start_origin();
    // No names are mapped: the literals are sent as binary addresses and need no lookup. Node and
    // client both run on their default settings, which have to agree.
    service& node = start_node({});
    // The sessions run one after the other, so the first event belongs to the IPv4 address and the
    // second to the IPv6 one.
    for (const char* address : {"127.0.0.1", "::1"}) {
        auto session = open_session(node, {});
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send(
            concat(node_request_bytes("", "", address, origin.port()), text(get_request("/")))));
        const auto got = session->receive_all();
        ASSERT_TRUE(got) << address;
        EXPECT_EQ(body_text(*got), "origin\n") << address;
    }
    const auto accepted = node.wait_for_events("accept", 2, kWait);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].get("atyp"), "1");
    EXPECT_EQ(accepted[0].get("host"), "127.0.0.1");
    EXPECT_EQ(accepted[1].get("atyp"), "4");
    EXPECT_EQ(accepted[1].get("host"), "::1");
}

TEST_F(TestNode, WrongCredentialsGetTheBareRefusalAndGoNowhere) {
    service& origin = start_origin();
    const node_settings settings{.cipher = "xchacha20-ietf-poly1305",
                                 .key = "k",
                                 .obfs = "tls",
                                 .user = "base",
                                 .password = "pw",
                                 .names = {{"origin.test", "127.0.0.1"}}};
    service& node = start_node(settings);

    // The first pair has the right user with a wrong password. In the second, "based" merely
    // begins with the configured "base", which shows that the whole part before the "$" must
    // match.
    for (auto [user, password] : {std::pair{"base", "wrong"}, {"based$app", "pw"}}) {
        auto session = open_session(node, client_for(settings));
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send(concat(node_request_bytes(user, password, "origin.test", origin.port()),
                                         text(get_request("/")))));
        // Neither encrypted nor obfuscated, and then the end.
        EXPECT_EQ(session->stream().read_to_end(kWait), text("CONNECT_INVALID")) << user;
    }
    // The same node must still serve after two refusals. The user "base$app.exe" passes although
    // only "base" is configured, since the part from the "$" on is not compared with it.
    auto good = open_session(node, client_for(settings));
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->send(concat(node_request_bytes("base$app.exe", "pw", "origin.test", origin.port()),
                                  text(get_request("/")))));
    ASSERT_TRUE(good->receive_all());

    const auto refused = node.wait_for_events("refuse", 2, kWait);
    ASSERT_EQ(refused.size(), 2u);
    // Each refusal is identified by the field that was wrong in it, in the order the sessions were
    // made.
    EXPECT_EQ(refused[0].get("password"), "wrong");
    EXPECT_EQ(refused[1].get("user"), "based$app");
    EXPECT_EQ(node.events("accept").size(), 1u);
    // Three sessions each carried a GET, but the origin may see just one; a second request would
    // mean that a refused session had been relayed.
    EXPECT_EQ(origin.wait_for_events("request", 1, kWait).size(), 1u) << "only the accepted request arrived";
}

TEST_F(TestNode, UnreadableOrUnreachableRequestsAreClosedWithoutAnswer) {
    start_origin();
    const node_settings settings{.cipher = "xchacha20-ietf-poly1305", .key = "right", .obfs = "http"};
    service& node = start_node(settings);

    // Only the key differs, so the HTTP opening is still read and the failure comes from the
    // cipher. The authenticated cipher matters here: plain salsa20 has no tag and would turn a
    // wrong key into noise instead of an error.
    client_settings wrong_key = client_for(settings);
    wrong_key.key = "wrong";
    client_settings tls_instead = client_for(settings);
    tls_instead.obfs = obfs_kind::tls;
    // Each case breaks a later stage than the one before, apart from the first two, and names the
    // error the node must report for it.
    struct Case {
        const char* name;
        client_settings client;
        std::string host;
        uint16_t port;
        const char* error;
    } cases[] = {
        {"wrong key", wrong_key, "127.0.0.1", 80, "cipher"},
        {"ClientHello instead of HTTP", tls_instead, "127.0.0.1", 80, "obfuscation"},
        {"name without a mapping", client_for(settings), "elsewhere.test", 80, "unknown-name"},
        {"nothing listening", client_for(settings), "127.0.0.1", 1, "connect"},
    };
    for (const auto& c : cases) {
        auto session = open_session(node, c.client);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send(concat(node_request_bytes("", "", c.host, c.port), text(get_request("/")))));
        // An empty result means that the node closed without a byte, not even its HTTP answer. A
        // timeout gives nullopt, which does not equal an empty vector and so fails too.
        EXPECT_EQ(session->stream().read_to_end(kWait), bytes{}) << c.name;
    }
    // Read after the last session has ended. Each error text has to appear somewhere in the
    // output; the order is not checked.
    const std::string errors = node.err();
    for (const auto& c : cases)
        EXPECT_NE(errors.find(std::string("error what=") + c.error), std::string::npos) << c.name << "\n" << errors;
    EXPECT_EQ(node.events("accept").size(), 2u);  // the last two were read, then failed
}

TEST_F(TestNode, ServesManyConnectionsAtOnce) {
    service& origin = start_origin();
    const node_settings settings{
        .cipher = "salsa20", .key = "k", .obfs = "tls", .names = {{"origin.test", "127.0.0.1"}}};
    service& node = start_node(settings);

    constexpr size_t kConnections = 40, kSize = 200'000;
    std::vector<std::unique_ptr<node_session>> sessions;
    // Every session is opened and has sent its request before the first reply is read, so 40
    // connections are under way together, with 8,000,000 body bytes between them.
    for (size_t i = 0; i < kConnections; ++i) {
        sessions.push_back(open_session(node, client_for(settings)));
        ASSERT_TRUE(sessions.back());
        ASSERT_TRUE(sessions.back()->send(concat(node_request_bytes("", "", "origin.test", origin.port()),
                                                 text(get_request("/bytes/" + std::to_string(kSize))))));
    }
    const std::string expected = origin_body_sha256(kSize);
    // Replies are read one after another, so the later ones may have to wait half sent while the
    // node goes on serving the session being read.
    for (auto& s : sessions) {
        const auto got = s->receive_all();
        ASSERT_TRUE(got);
        // All sessions ask for the same body, so one digest serves them all, and bytes mixed
        // between connections or lost would show in it.
        EXPECT_EQ(sha256_hex(split_reply(*got).body), expected);
    }
    EXPECT_EQ(node.wait_for_events("accept", kConnections, kWait).size(), kConnections);
}

}  // namespace

namespace {

// A UDP socket of velbo's side: sends to the node's port, waits a bounded time for a reply.
class datagram_client {
public:
    // The socket stays unconnected and the node's address is kept for sendto, so each datagram
    // names its destination anew.
    explicit datagram_client(uint16_t node_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ip_literal_address("127.0.0.1", node_port, &node_, &node_length_);
    }
    ~datagram_client() { close(fd_); }
    void send(const bytes& datagram) {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&node_), node_length_);
    }
    // Returns nullopt on a timeout or an error, while an empty datagram gives an empty vector, so
    // the two can be told apart.
    std::optional<bytes> receive(milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        // Larger than the biggest possible UDP payload, so a reply is not cut off.
        bytes b(65536);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }

private:
    int fd_;
    sockaddr_storage node_{};
    socklen_t node_length_ = 0;
};

TEST_F(TestNode, RelaysDatagramsBothWaysAndDropsRefusedOnes) {
    service& origin = start_origin();
    // Each cipher gets a node of its own, so the event counts below start from zero, while the
    // origin is shared by the three rounds.
    for (const char* cipher : {"none", "salsa20", "xchacha20-ietf-poly1305"}) {
        const node_settings settings{.cipher = cipher,
                                     .key = "udp key",
                                     .obfs = "tls",  // datagrams are never obfuscated
                                     .user = "base",
                                     .password = "pw",
                                     .names = {{"origin.test", "127.0.0.1"}}};
        service& node = start_node(settings);
        const cipher_kind kind = *parse_cipher_name(cipher);
        const cipher_key key = derive_key_from_password(settings.key);
        datagram_client client(node.port());
        // Each datagram is sealed on its own with the request block in front of its data. There is
        // no session and no opening as on the TCP side, so node_test_client is not used here.
        auto sealed = [&](const std::string& password, const std::string& host, const std::string& data) {
            bytes out;
            seal_datagram(kind, key, concat(node_request_bytes("base$app", password, host, origin.port()), text(data)),
                          out);
            return out;
        };

        // The refused datagram goes first: if the node answered it, that answer would probably
        // arrive ahead of the echo and fail the comparison below.
        client.send(sealed("wrong", "127.0.0.1", "refused"));
        client.send(sealed("pw", "origin.test", "ping"));
        const auto reply = client.receive(kWait);
        ASSERT_TRUE(reply) << cipher;
        bytes plain;
        ASSERT_TRUE(open_datagram(kind, key, *reply, plain)) << cipher;
        // The echo, behind the address that sent it: ATYP 1, 127.0.0.1, the origin's port.
        const bytes expected = concat(bytes{1, 127, 0, 0, 1, static_cast<uint8_t>(origin.port() >> 8),
                                            static_cast<uint8_t>(origin.port())},
                                      text("ping"));
        // The request named the origin by host name, yet the reply carries the numeric address the
        // echo really came from.
        EXPECT_EQ(plain, expected) << cipher;
        // A passing run must sit out this wait in full, so it is short: 200 ms for each of three
        // ciphers, 600 ms in total.
        EXPECT_FALSE(client.receive(200ms)) << "nothing answers the refused datagram";

        // Silence alone could also mean that the datagram was lost, so the event proves that the
        // node received it and turned it down.
        const auto refused = node.wait_for_events("udp-refuse", 1, kWait);
        ASSERT_EQ(refused.size(), 1u) << cipher;
        EXPECT_EQ(refused[0].get("password"), "wrong");
        const auto accepted = node.wait_for_events("udp-accept", 1, kWait);
        ASSERT_EQ(accepted.size(), 1u) << cipher;
        // The accepted event shows the request as the client wrote it, with the name and ATYP 3
        // and not the mapped address.
        EXPECT_EQ(accepted[0].format(),
                  "udp-accept user=base$app password=pw atyp=3 host=origin.test port=" + std::to_string(origin.port()));
    }
}

}  // namespace
