// The origin server as a program, in the test's own network namespace.
#include <gtest/gtest.h>

#include <numeric>

#include "e2e_harness.h"
#include "origin_body.h"
#include "tcp_stream.h"

namespace {

using namespace std::chrono_literals;

// Filling from an offset must give the same bytes as filling from the start: the 37 bytes taken at
// offset 13 have to equal bytes 13 to 49 of the first 100.
TEST(OriginBody, AnySliceIsTheSameStream) {
    std::vector<uint8_t> whole(100), slice(37);
    fill_origin_body(0, whole);
    fill_origin_body(13, slice);
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), whole.begin() + 13));
    EXPECT_EQ(origin_body_sha256(100), sha256_hex(whole));
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class OriginServer : public e2e::network_test {};

// Three requests go out in one write, and only the last carries Connection: close. That header
// lets read_to_end finish, so it has to stay on the final request. The POST states Content-Length:
// 0, so the next request line begins right after its blank line.
TEST_F(OriginServer, AnswersPipelinedRequestsInOrderOnOneConnection) {
    e2e::service& origin = start_origin();
    auto stream = tcp_stream::connect("::1", origin.port(), 10s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all("GET /bytes/5 HTTP/1.1\r\nHost: a.test\r\n\r\n"
                                  "POST /sha256 HTTP/1.1\r\nHost: b.test:8080\r\nContent-Length: 0\r\n\r\n"
                                  "GET /missing HTTP/1.1\r\nHost: c.test\r\nConnection: close\r\n\r\n",
                                  10s));
    const auto got = stream->read_to_end(10s);
    ASSERT_TRUE(got);
    std::vector<uint8_t> five(5);
    fill_origin_body(0, five);
    // The replies are compared as one byte string, so order, header order and lengths all count.
    // 65 is 64 hex digits plus the newline, and 10 is "not found" plus its newline.
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\n" +
        std::string(five.begin(), five.end()) +
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 65\r\n\r\n" + sha256_hex({}) + "\n" +
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "not found\n";
    EXPECT_EQ(std::string(got->begin(), got->end()), expected);

    const auto requests = origin.wait_for_events("request", 3, 10s);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].format(), "request method=GET target=/bytes/5 host=a.test");
    EXPECT_EQ(requests[1].get("host"), "b.test:8080");
    EXPECT_EQ(requests[2].get("target"), "/missing");
    const auto sent = origin.wait_for_events("sent", 3, 10s);
    ASSERT_EQ(sent.size(), 3u);
    // The count covers the body alone, without the status line and headers.
    EXPECT_EQ(sent[0].format(), "sent bytes=5");
}

TEST_F(OriginServer, HashesAnUploadThatArrivesInPieces) {
    e2e::service& origin = start_origin();
    auto stream = tcp_stream::connect("127.0.0.1", origin.port(), 10s);
    ASSERT_TRUE(stream);
    std::vector<uint8_t> body(300'000);
    // The elements are bytes, so the values run 0 to 255 and start over.
    std::iota(body.begin(), body.end(), 0);
    ASSERT_TRUE(stream->write_all("PUT /sha256 HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", 10s));
    // Five writes: four of 70,000 bytes and a last one of 20,000.
    for (size_t at = 0; at < body.size(); at += 70'000)
        ASSERT_TRUE(stream->write_all(std::span(body).subspan(at, std::min<size_t>(70'000, body.size() - at)), 10s));
    const auto got = stream->read_to_end(10s);  // HTTP/1.0: closed after the answer
    ASSERT_TRUE(got);
    const std::string reply(got->begin(), got->end());
    EXPECT_EQ(reply.substr(reply.size() - 65), sha256_hex(body) + "\n");
}

}  // namespace
