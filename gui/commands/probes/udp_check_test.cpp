#include "commands/probes/udp_check.h"

#include <gtest/gtest.h>

#include "testing/command_test_support.h"

namespace qmvacc {

namespace {

TEST(UdpCheck, AnswersWhetherTheDatagramWentOut) {
    command_runtime runtime;
    const auto check = [&](const char* host) {
        return run_command(runtime, "udp_check", json{{"host", host}, {"port", 9}});
    };
    // Nothing listens on port 9, but nothing is read either: the send went out.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const auto answer = check(host);
        EXPECT_EQ(answer.kind, answer_kind::result) << host;
        EXPECT_EQ(answer.value, true) << host << " " << answer.value.dump();
    }
    // An IPv6 address parses, but the IPv4 socket cannot be associated with it.
    const std::string error = error_text_of(check("[::1]"));
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
}

}  // namespace

}  // namespace qmvacc
