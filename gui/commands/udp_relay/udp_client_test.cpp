// send_udp_request against tools/udp_relay (an independent relay), whose
// address arrives in PELORIN_UDP_RELAY.
#include "commands/udp_relay/udp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "testing/command_test_support.h"
#include "command/http_records.h"

namespace qmvacc {

namespace {

// Fixture that sends requests through the whole command to the relay named in the environment. The
// x-relay-mode header of a request selects how the relay behaves, so a test picks its case by a
// mode name. A missing address fails in SetUp, and the test body is then skipped.
class UdpClient : public testing::Test {
protected:
    void SetUp() override {
        const char* relay = std::getenv("PELORIN_UDP_RELAY");
        ASSERT_NE(relay, nullptr) << "run under tools/udp_relay/udp_relay.py";
        relay_ = relay;
    }

    static HttpRequest request(const std::string& mode, const std::string& url = "https://api.example.com/v1/node?a=1") {
        return {url, "GET", {{"user-agent", "qmvacc"}, {"x-relay-mode", mode}}, "{}"};
    }

    json args(const HttpRequest& request, const std::string& server = "") const {
        // An empty server stands for the relay from the environment; the address tests pass their
        // own.
        return {{"serverAddr", server.empty() ? relay_ : server}, {"httpRequest", to_json(request)}};
    }

    command_answer send(const HttpRequest& request, const std::string& server = "") {
        return run_command(runtime_, "send_udp_request", args(request, server));
    }

    static HttpResponse response_of(const command_answer& answer) {
        EXPECT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
        return read_http_response(answer.value);
    }

    std::string relay_;
    command_runtime runtime_;
};

TEST_F(UdpClient, TheRelaySeesTheRequestRecordExactly) {
    HttpRequest sent = request("echo");
    // Quotes and non-ASCII text here, and an escaped line break in the body, show whether the JSON
    // escaping survives the trip.
    sent.header["referer"] = "https://qmvacc.example/\"引用\"";
    sent.body = "{\"k\":\"值\\n\"}";
    const HttpResponse answer = response_of(send(sent));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header, (header_map{{"content-type", "application/json"}}));
    // In echo mode the answer's body is the request record as the relay received it. The
    // comparison is on text, so it fixes the field order too: url, method, header, body, with
    // header names sorted, which puts the later added referer first.
    EXPECT_EQ(answer.body,
              R"({"url":"https://api.example.com/v1/node?a=1","method":"GET","header":{"referer":"https://qmvacc.example/\"引用\"","user-agent":"qmvacc","x-relay-mode":"echo"},"body":"{\"k\":\"值\\n\"}"})");
    EXPECT_EQ(answer.error, "");
}

TEST_F(UdpClient, AnswersThatAreAcceptedAsTheyCome) {
    // extra-bytes has data after the declared body, which the decoder ignores, and size-8192 is
    // the largest reply the client accepts.
    for (const char* mode : {"extra-bytes", "size-8192", "other-source"}) {
        const HttpResponse answer = response_of(send(request(mode)));
        EXPECT_EQ(answer.status, 200) << mode;  // other-source: the stranger's 299 never arrives
        EXPECT_EQ(answer.body.empty(), false) << mode;
    }
}

TEST_F(UdpClient, FailedAnswers) {
    struct failure_case {
        const char* mode;
        const char* text;
    };
    // The first five texts come from read_answer, the last three from decode_packet. Type 7 gets
    // as far as read_answer because its magic is built like that of an answer.
    const failure_case cases[] = {
        {"server-error", "服务器错误: 上游暂时不可用"},
        {"server-error-bad-utf8", "服务器错误: 未知错误"},
        {"bad-utf8", "响应数据不是有效的UTF-8: invalid utf-8 sequence of 2 bytes from index 34"},
        {"missing-field", "解析响应JSON失败: missing field `error` at line 1 column 37"},
        {"unknown-type", "未知的响应类型: 7"},
        {"short", "数据包长度不足"},
        {"length-mismatch", "数据包长度不匹配"},
        {"wrong-magic", "Magic number 验证失败"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text_of(send(request(c.mode))), c.text) << c.mode;

    // Past the 8,192-byte buffer: a receive failure, never a shortened message.
    for (const char* mode : {"size-8193", "size-9000"}) {
        const std::string text = error_text_of(send(request(mode)));
        // The middle of the message is the system's own wording, so only the fixed start and the
        // closing bracket are compared.
        EXPECT_TRUE(text.starts_with("接收响应失败: ") && text.ends_with(")")) << mode << ": " << text;
    }
}

TEST_F(UdpClient, AnswerForAnotherIdEndsTheCall) {
    const std::string text = error_text_of(send(request("wrong-id")));
    std::smatch ids;
    ASSERT_TRUE(std::regex_match(text, ids, std::regex("响应消息ID不匹配: 期望 0x([0-9A-F]{16}), 收到 0x([0-9A-F]{16})")))
        << text;
    // The relay answers with the lowest bit of the id flipped, so an id ending in 4 comes back
    // ending in 5. Comparing the two numbers shows that the message names the expected id first
    // and the received one second.
    EXPECT_EQ(std::stoull(ids[1], nullptr, 16) ^ 1, std::stoull(ids[2], nullptr, 16));
}

TEST_F(UdpClient, ServerAddressErrors) {
    // A host name fails while the address is parsed, before anything is sent. The IPv6 address
    // below parses, and fails only on the IPv4 socket.
    EXPECT_EQ(error_text_of(send(request("echo"), "localhost:9")), "无效的服务器地址: invalid socket address syntax");
    const std::string text = error_text_of(send(request("echo"), "[::1]:9"));
    EXPECT_TRUE(text.starts_with("发送数据包失败: ")) << text;
}

TEST_F(UdpClient, SilenceTimesOutAfterFiveSeconds) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text_of(send(request("silence"))), "等待响应超时");
    // Allows 100 ms below the five-second limit for differences in timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

TEST_F(UdpClient, ConcurrentCallsEachGetTheirOwnAnswerInAnyOrder) {
    HttpRequest slow = request("delay", "https://api.example.com/slow");
    slow.header["x-relay-delay-ms"] = "1000";
    HttpRequest fast = request("delay", "https://api.example.com/fast");
    fast.header["x-relay-delay-ms"] = "0";
    // The request with the 1000 ms delay starts first, so the answers should arrive in the
    // opposite order to the calls.
    auto first = start_command(runtime_, "send_udp_request", args(slow));
    auto second = start_command(runtime_, "send_udp_request", args(fast));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // the later call answered first
    // Each body must contain the URL of its own request, so swapped answers would be noticed.
    EXPECT_NE(response_of(second.get()).body.find("/fast"), std::string::npos);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(response_of(first.get()).body.find("/slow"), std::string::npos);
}

}  // namespace

}  // namespace qmvacc
