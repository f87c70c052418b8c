#include "command/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands/command_table.h"
#include "testing/command_test_support.h"

namespace qmvacc {

namespace {

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    command_runtime runtime;
    for (const char* name : {"Safe_quit", "SAFE_QUIT", "safe_quit ", "", "get_exe_path\n", "no_such_command"}) {
        bool answered = false;
        command_call call{name, json::object(), answer_channel([&](answer_kind, std::string) { answered = true; })};
        EXPECT_FALSE(dispatch_app_command(runtime, call)) << name;
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(command_not_found_text("Safe_quit"), "Command Safe_quit not found");
}

TEST(Dispatcher, InlineCommandsAnswerBeforeReturning) {
    command_runtime runtime;
    std::optional<std::pair<answer_kind, std::string>> answer;
    const auto caller = std::this_thread::get_id();
    std::thread::id answered_on;
    command_call call{"get_system_root", json{{"ignored", {1, 2}}}, answer_channel([&](answer_kind kind, std::string text) {
                          answer.emplace(kind, std::move(text));
                          answered_on = std::this_thread::get_id();
                      })};
    ASSERT_TRUE(dispatch_app_command(runtime, call));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, answer_kind::result);
    EXPECT_EQ(answered_on, caller);
}

TEST(Dispatcher, ArgumentErrorsRejectBeforeTheBodyRuns) {
    command_runtime runtime;
    struct rejected_call {
        const char* command;
        json args;
        const char* text;
    };
    const rejected_call cases[] = {
        {"get_a_available_port", {{"start", "11500"}, {"end", 11600}},
         "invalid args `start` for command `get_a_available_port`: "
         "invalid type: string \"11500\", expected a 16-bit unsigned integer"},
        {"get_a_available_port", {{"start", 11500}, {"end", -1}},
         "invalid args `end` for command `get_a_available_port`: "
         "invalid value: integer `-1`, expected a 16-bit unsigned integer"},
        {"send_udp_request", {{"serverAddr", "127.0.0.1:9"}},
         "invalid args `httpRequest` for command `send_udp_request`: "
         "command send_udp_request missing required key httpRequest"},
        {"send_udp_request", {{"serverAddr", 9}, {"httpRequest", nullptr}},
         "invalid args `serverAddr` for command `send_udp_request`: invalid type: integer `9`, expected a string"},
        {"send_udp_request", {{"serverAddr", "127.0.0.1:9"}, {"httpRequest", {{"url", "u"}, {"method", "GET"}, {"header", json::object()}}}},
         "invalid args `httpRequest` for command `send_udp_request`: missing field `body`"},
        {"udp_check", {{"host", "127.0.0.1"}, {"port", 70000}},
         "invalid args `port` for command `udp_check`: invalid value: integer `70000`, expected a 16-bit unsigned integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text_of(run_command(runtime, c.command, c.args)), c.text) << c.command;
}

command_outcome bad_utf8_result(const command_args&) { return json("\xff"); }
command_outcome throws(const command_args&) { throw std::runtime_error("broken"); }

TEST(Dispatcher, UnwritableResultsAndFailuresStillAnswerOnce) {
    static const command_entry commands[] = {{"bad_utf8", bad_utf8_result}, {"throws", throws}};
    command_runtime runtime;
    EXPECT_EQ(error_text_of(run_command(runtime, "bad_utf8", json::object(), commands)),
              "JSON error: invalid UTF-8 byte at index 0: 0xFF");
    EXPECT_EQ(error_text_of(run_command(runtime, "throws", json::object(), commands)), "broken");
}

}  // namespace

}  // namespace qmvacc
