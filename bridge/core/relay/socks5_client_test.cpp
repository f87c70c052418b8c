#include "relay/socks5_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_table.h"
#include "policy/proxy_configs.h"
#include "relay/proxy_test.h"
#include "runtime/tick_clock.h"
#include "testing/manual_clock.h"
#include "testing/proxy_config_ids.h"
#include "testing/socks5_test_server.h"
#include "testing/test_log_capture.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

using bytes = std::vector<uint8_t>;

// A stream pair: the client side goes to the SOCKS5 client, the test plays
// the proxy on the other.
class Socks5Client : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        proxy = fds[1];
        timeval limit{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(proxy, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        VQBridge_SetSocks5AppInfo(0);
    }
    void TearDown() override {
        VQBridge_SetSocks5AppInfo(0);
        if (client >= 0) close(client);
        if (proxy >= 0) close(proxy);
        client = proxy = -1;
    }
    // The proxy's answer, sent ahead: the client reads it after writing.
    void answer(const bytes& b) const { ASSERT_EQ(write(proxy, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // The same, a byte at a time with pauses, so it arrives over many reads.
    std::thread answer_slowly(bytes b) const {
        return std::thread([this, b] {
            for (uint8_t c : b) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                (void)write(proxy, &c, 1);
            }
        });
    }
    bytes sent_by_client() const {
        bytes out(4096);
        timeval limit{0, 100000};
        setsockopt(proxy, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const ssize_t n = recv(proxy, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    std::string rest_for_application() const {
        char buffer[64];
        timeval limit{0, 100000};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    int client = -1;
    int proxy = -1;
    log_capture log;
};

const bytes ok_method{5, 0};
const bytes ok_v4_reply{5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90};

TEST_F(Socks5Client, GreetingWithoutAppInfoAndTheIpv4Connect) {
    answer(ok_method);
    answer(ok_v4_reply);
    const uint32_t address = htonl(0x5db8d822);  // 93.184.216.34
    EXPECT_EQ(socks5_connect_ipv4(client, address, 443, "app.exe"), 0);
    EXPECT_EQ(sent_by_client(), (bytes{5, 1, 0, 5, 1, 0, 1, 93, 184, 216, 34, 1, 187}));
}

TEST_F(Socks5Client, AppInfoSendsTheProgramNameWithAnEmptyPassword) {
    VQBridge_SetSocks5AppInfo(1);
    answer({5, 2});
    answer({1, 0});
    answer(ok_v4_reply);
    EXPECT_EQ(socks5_connect_ipv4(client, htonl(0x7f000001), 80, "a.exe"), 0);
    EXPECT_EQ(sent_by_client(), (bytes{5, 1, 2, 1, 5, 'a', '.', 'e', 'x', 'e', 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
}

TEST_F(Socks5Client, RefusalsFailTheHandshake) {
    struct refusal {
        int app_info;
        bytes answer;
    };
    // Each answer is complete as far as the proxy goes, then the stream ends.
    const refusal refusals[] = {
        {0, {5, 2}},                                  // a method we did not offer
        {0, {4, 0}},                                  // not version 5
        {0, {5}},                                     // a method reply of one byte
        {1, {5, 0, 1, 0}},                            // no authentication, though we offered only ours
        {1, {5, 2, 1, 1}},                            // status 1
        {1, {5, 2, 5, 0}},                            // a status reply of another version
        {1, {5, 2, 1}},                               // a status reply of one byte
    };
    for (const refusal& r : refusals) {
        SetUp();
        VQBridge_SetSocks5AppInfo(r.app_info);
        answer(r.answer);
        shutdown(proxy, SHUT_WR);
        std::string what;
        for (uint8_t b : r.answer) what += std::to_string(b) + " ";
        EXPECT_EQ(socks5_handshake(client, "a.exe", ""), -1) << what;
        TearDown();
    }
}

TEST_F(Socks5Client, AGreetingThatCannotBeSentFailsTheHandshake) {
    answer(ok_method);
    shutdown(proxy, SHUT_RD);  // the proxy takes nothing more: our greeting cannot go out
    EXPECT_EQ(socks5_handshake(client, nullptr, ""), -1);
}

// The proxy reads the greeting, then stops reading: the CONNECT cannot go out,
// though the method reply and a CONNECT reply are waiting.
TEST_F(Socks5Client, AConnectThatCannotBeSentFails) {
    std::thread proxy_side([this] {
        uint8_t greeting[3];
        ASSERT_EQ(recv(proxy, greeting, sizeof greeting, MSG_WAITALL), 3);
        shutdown(proxy, SHUT_RD);
        answer(ok_method);
        answer(ok_v4_reply);
    });
    EXPECT_EQ(socks5_connect_ipv4(client, htonl(0x0a000001), 80, nullptr), -1);
    proxy_side.join();
    EXPECT_TRUE(log_capture::has("SOCKS5: Failed to send CONNECT"));
}

TEST_F(Socks5Client, AppInfoWithoutANameSendsNothing) {
    VQBridge_SetSocks5AppInfo(1);
    EXPECT_EQ(socks5_connect_ipv4(client, 0, 80, ""), -1);
    EXPECT_EQ(socks5_handshake(client, "", ""), -1);
    EXPECT_EQ(socks5_handshake(client, nullptr, ""), -1);
    EXPECT_TRUE(sent_by_client().empty());
    EXPECT_TRUE(log_capture::has("SOCKS5: Authentication failed"));
}

TEST_F(Socks5Client, ALongUserNameIsCutTo255Bytes) {
    VQBridge_SetSocks5AppInfo(1);
    answer({5, 2});
    answer({1, 0});
    const std::string name(300, 'n');
    EXPECT_EQ(socks5_handshake(client, name.c_str(), ""), 0);
    const bytes sent = sent_by_client();
    ASSERT_EQ(sent.size(), 3u + 3u + 255u);
    EXPECT_EQ(sent[4], 255);
    EXPECT_EQ(sent.back(), 0);
}

// Every CONNECT form reads its reply exactly, whatever address type the
// reply carries and however it is split: the destination's first bytes,
// sent right behind the reply, reach the application untouched.
TEST_F(Socks5Client, RepliesAreReadExactlyByTheirAddressType) {
    const bytes v6_reply = [] {
        bytes b{5, 0, 0, 4};
        b.resize(4 + 16 + 2, 7);
        return b;
    }();
    const bytes name_reply{5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
    const ip_address v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    enum class form { v4, v6, name };
    for (form f : {form::v4, form::v6, form::name})
        for (const bytes& reply : {ok_v4_reply, v6_reply, name_reply}) {
            SetUp();
            bytes all = ok_method;
            all.insert(all.end(), reply.begin(), reply.end());
            for (char c : std::string("DATA")) all.push_back(static_cast<uint8_t>(c));
            std::thread slow = answer_slowly(all);
            const int result = f == form::v4   ? socks5_connect_ipv4(client, htonl(0x0a000001), 80, nullptr)
                               : f == form::v6 ? socks5_connect_ipv6(client, v6, 80, nullptr)
                                               : socks5_connect_domain(client, "example.com", 443, nullptr);
            slow.join();
            EXPECT_EQ(result, 0) << int(f) << " reply type " << int{reply[3]};
            EXPECT_EQ(rest_for_application(), "DATA") << int(f) << " reply type " << int{reply[3]};
            const bytes request = sent_by_client();
            ASSERT_GE(request.size(), 3u + 4u);
            EXPECT_EQ(request[3 + 3], f == form::v4 ? 1 : f == form::v6 ? 4 : 3);
            if (f == form::name) {
                EXPECT_EQ(request.size(), 3u + 7u + 11u);
                EXPECT_EQ(request[3 + 4], 11);
            }
            TearDown();
        }
}

TEST_F(Socks5Client, ShortOrRefusedRepliesFailWithTheirCode) {
    struct reply_case {
        bytes reply;
        std::string line;
    };
    const std::vector<reply_case> cases = {
        {{5, 0, 0, 1}, "SOCKS5: CONNECT failed (reply=0)"},  // broken off after 4 bytes
        {{5}, "SOCKS5: CONNECT failed (reply=-1)"},
        {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS5: CONNECT failed (reply=5)"},
        {{5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, "SOCKS5: CONNECT failed (reply=0)"},  // an address type of no known size
        {{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS5: CONNECT failed (reply=0)"},  // not version 5
    };
    for (const reply_case& c : cases) {
        SetUp();
        log_capture::clear();
        answer(ok_method);
        answer(c.reply);
        shutdown(proxy, SHUT_WR);
        EXPECT_EQ(socks5_connect_ipv4(client, 0, 80, nullptr), -1);
        EXPECT_TRUE(log_capture::has(c.line)) << c.line;
        TearDown();
    }
    SetUp();
    answer(ok_method);
    answer({5, 1, 0, 1});
    shutdown(proxy, SHUT_WR);
    EXPECT_EQ(socks5_connect_domain(client, "example.com", 80, nullptr), -1);
    EXPECT_TRUE(log_capture::has("SOCKS5 domain: CONNECT failed (reply=1)"));
}

// A name of 1 to 255 bytes goes out; an empty one or one of 256 bytes does
// not, and nothing follows the greeting.
TEST_F(Socks5Client, ADomainNameHasOneTo255Bytes) {
    for (const size_t length : {0, 1, 255, 256}) {
        SetUp();
        answer(ok_method);
        answer({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        const std::string name(length, 'x');
        EXPECT_EQ(socks5_connect_domain(client, name.c_str(), 80, nullptr), length >= 1 && length <= 255 ? 0 : -1)
            << length;
        const bytes sent = sent_by_client();
        EXPECT_EQ(sent.size(), length >= 1 && length <= 255 ? 3 + 7 + length : 3) << length;
        TearDown();
    }
}

class Association : public testing::Test {
protected:
    void SetUp() override {
        manual_now_ms = 100000;
        set_tick_source(&manual_now);
        config.id = 1;
        std::strcpy(config.host, "127.0.0.1");
        config.port = server.port();
    }
    void TearDown() override {
        close_socket(config.association.control);
        close_socket(config.association.udp);
        set_tick_source(nullptr);
    }
    testing_support::socks5_test_server server;
    proxy_config config;
    log_capture log;
};

TEST_F(Association, EstablishesWithTheProxysAddressForAnUnspecifiedRelay) {
    ASSERT_EQ(socks5_udp_associate(&config, 0), 1);
    EXPECT_EQ(config.association.established, 1);
    EXPECT_EQ(config.association.relay_address, htonl(0x7f000001));
    EXPECT_EQ(ntohs(config.association.relay_port), server.udp_port());
    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].request, (bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(log_capture::has("UDP ASSOCIATE established with SOCKS5 proxy 127.0.0.1:" +
                                 std::to_string(server.port()) + " (UDP relay at 127.0.0.1:" +
                                 std::to_string(server.udp_port()) + ")"));
}

// With the app-info setting, an association made for a client port goes under
// the program name of a proxied destination of that port; a direct
// destination (no name; written last, so met first) is not taken for it.
TEST_F(Association, GoesUnderTheProgramNameOfTheClientPort) {
    connection_info proxied;
    proxied.proto = transport::udp;
    proxied.port = 40500;
    proxied.real_destination = {93, 184, 216, 34};
    proxied.real_port = 5000;
    std::strcpy(proxied.process_name, "app.exe");
    write_connection_entry(proxied);
    connection_info direct = proxied;
    direct.real_destination[3] = 35;
    direct.direct = true;
    direct.process_name[0] = '\0';
    write_connection_entry(direct);
    VQBridge_SetSocks5AppInfo(1);
    EXPECT_EQ(socks5_udp_associate(&config, 40500), 1);
    VQBridge_SetSocks5AppInfo(0);
    clear_connections();
    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].auth, (bytes{1, 7, 'a', 'p', 'p', '.', 'e', 'x', 'e', 0}));
}

TEST_F(Association, AttemptsAreSpacedBy5000Ms) {
    ASSERT_EQ(socks5_udp_associate(&config, 0), 1);
    manual_now_ms += 4999;
    EXPECT_EQ(socks5_udp_associate(&config, 0), 0);
    EXPECT_EQ(config.association.established, 1);  // untouched
    EXPECT_EQ(server.accepted(), 1u);
    manual_now_ms += 1;
    EXPECT_EQ(socks5_udp_associate(&config, 0), 1);
    EXPECT_EQ(server.accepted(), 2u);
    // Failed attempts count too.
    VQBridge_SetSocks5AppInfo(1);  // no port, so no name: the handshake fails
    manual_now_ms += 5000;
    EXPECT_EQ(socks5_udp_associate(&config, 0), 0);
    EXPECT_EQ(config.association.established, 0);
    VQBridge_SetSocks5AppInfo(0);
    manual_now_ms += 4999;
    EXPECT_EQ(socks5_udp_associate(&config, 0), 0);
    manual_now_ms += 1;
    EXPECT_EQ(socks5_udp_associate(&config, 0), 1);
}

// A proxy that answers one UDP ASSOCIATE with the reply a test gives, then
// holds the control connection until the client closes it.
class scripted_association_proxy {
public:
    explicit scripted_association_proxy(bytes reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 1) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            uint8_t greeting[3], request[10];
            if (recv(fd, greeting, sizeof greeting, MSG_WAITALL) == 3 && send(fd, ok_method.data(), 2, 0) == 2 &&
                recv(fd, request, sizeof request, MSG_WAITALL) == 10) {
                (void)!send(fd, reply_.data(), reply_.size(), 0);
                char c;
                (void)!recv(fd, &c, 1, 0);  // until the client closes
            }
            close(fd);
        });
    }
    ~scripted_association_proxy() {
        shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    bytes reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Our datagram socket is IPv4: a relay address of another type, or port 0,
// cannot be used.
TEST_F(Association, OnlyAnIpv4RelayWithAPortIsTaken) {
    struct {
        const char* what;
        bytes reply;
        int result;
    } const cases[] = {
        {"an IPv4 relay", {5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}, 1},
        {"port 0", {5, 0, 0, 1, 127, 0, 0, 1, 0, 0}, 0},
        {"an IPv6 relay", [] {
             bytes b{5, 0, 0, 4};
             b.resize(4 + 16, 0);
             b.back() = 1;
             b.push_back(0x30);
             b.push_back(0x39);
             return b;
         }(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_association_proxy proxy(c.reply);
        proxy_config scripted;
        std::strcpy(scripted.host, "127.0.0.1");
        scripted.port = proxy.port();
        EXPECT_EQ(socks5_udp_associate(&scripted, 0), c.result);
        EXPECT_EQ(scripted.association.established, c.result);
        close_socket(scripted.association.control);
        close_socket(scripted.association.udp);
    }
}

// A config without a host or a port is never tried, and the try it did not
// make does not hold the next one back.
TEST_F(Association, AConfigWithoutHostOrPortIsNotTried) {
    for (const bool no_host : {true, false}) {
        proxy_config incomplete = config;
        if (no_host)
            incomplete.host[0] = '\0';
        else
            incomplete.port = 0;
        EXPECT_EQ(socks5_udp_associate(&incomplete, 0), 0);
        EXPECT_EQ(incomplete.association.last_attempt_ms, 0u) << no_host;
    }
    EXPECT_EQ(server.accepted(), 0u);
}

class ProxyTest : public testing::Test {
protected:
    void TearDown() override {
        VQBridge_SetSocks5AppInfo(0);
        delete_every_proxy_config();
    }
    std::string run(uint32_t id, const char* target, size_t size = 128) {
        char text[128] = "untouched";
        code = VQBridge_TestProxyConfig(id, target, 80, text, size);
        return text;
    }
    int32_t code = 0;
    log_capture log;
};

TEST_F(ProxyTest, AnswersWithItsResultTexts) {
    EXPECT_EQ(run(1, "127.0.0.1"), "No proxy config found");
    EXPECT_EQ(code, -1);
    testing_support::socks5_test_server server;
    VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    EXPECT_EQ(run(999, "127.0.0.1"), "Connection successful");  // an unknown id tests the first config
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run(999, ""), "Failed to resolve target host");
    EXPECT_EQ(code, -1);
    VQBridge_SetSocks5AppInfo(1);
    EXPECT_EQ(run(999, "127.0.0.1"), "Connection failed (code -1)");
    EXPECT_EQ(code, -1);
    VQBridge_SetSocks5AppInfo(0);
    EXPECT_EQ(run(999, "127.0.0.1", 0), "untouched");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run(999, "127.0.0.1", 6), "Conne");
}

TEST_F(ProxyTest, AProxyThatIsNotThereFailsToConnect) {
    uint16_t closed_port;
    {
        testing_support::socks5_test_server gone;
        closed_port = gone.port();
    }
    VQBridge_AddProxyConfig(1, "127.0.0.1", closed_port);
    EXPECT_EQ(run(1, "127.0.0.1"), "Failed to connect to proxy");
    EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace vqb
