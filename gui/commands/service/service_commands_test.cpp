/*
 * Checks the timestamp fetch and the signing salt. The fetch tests point fetch_timestamp at the
 * test HTTP origin by replacing scheme, host and time limit, and run it as a coroutine body with
 * run_body. Argument errors and the salt go through the command runner instead, by command name,
 * so that argument reading is covered too. A fetch outcome is either JSON text or a command_error,
 * and the tests check which one it holds before reading it.
 */
#include "commands/service/service_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <vector>

#include "testing/command_test_support.h"
#include "testing/http_origin.h"

namespace qmvacc {

namespace {

timestamp_settings test_origin() {
    timestamp_settings settings;
    settings.scheme = "http";
    settings.host = testing::http_origin_host();
    // Far below the default limit, so the silent-service case ends after 1.5 s.
    settings.client.total_limit = std::chrono::milliseconds(1500);
    return settings;
}

TEST(FetchData, AsksForTheNumberAndAnswersTheBodyAsItIs) {
    command_runtime runtime;
    // The two ends of the 64-bit range. The largest value would change if it passed through a
    // signed integer or a double on its way into the URL.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "GET /timestamp.php?t=0 HTTP/1.1\r\n"},
        {std::numeric_limits<std::uint64_t>::max(), "GET /timestamp.php?t=18446744073709551615 HTTP/1.1\r\n"},
    };
    for (const auto& [t, start] : cases) {
        const auto outcome = run_body(runtime, [&, t = t]() { return fetch_timestamp(runtime, t, test_origin()); });
        ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<command_error>(outcome).text;
        EXPECT_TRUE(std::get<json>(outcome).get<std::string>().starts_with(start)) << std::get<json>(outcome).dump();
    }
    EXPECT_EQ(timestamp_url(default_timestamp_settings(), 7).substr(0, 8), "https://");
}

TEST(FetchData, AnErrorPageIsAnAnswerAndAFailureIsTheClientsText) {
    command_runtime runtime;
    timestamp_settings not_found = test_origin();
    // timestamp_url puts the host into the URL as it stands, so a path and query can ride along in
    // it. The closing "&x=" turns the appended "/timestamp.php?t=1" into the value of an unused
    // parameter.
    not_found.host += "/respond?status=404&body=" + testing::hex("<html>gone</html>") + "&x=";
    auto outcome = run_body(runtime, [&]() { return fetch_timestamp(runtime, 1, not_found); });
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<command_error>(outcome).text;
    EXPECT_EQ(std::get<json>(outcome), "<html>gone</html>");

    timestamp_settings silent = test_origin();
    // The origin stays silent for 4000 ms, well past the 1500 ms limit, so the limit must end the
    // call.
    silent.host += "/hang?ms=4000&x=";
    outcome = run_body(runtime, [&]() { return fetch_timestamp(runtime, 1, silent); });
    ASSERT_TRUE(std::holds_alternative<command_error>(outcome));
    EXPECT_EQ(std::get<command_error>(outcome).text,
              "error sending request for url (" + timestamp_url(silent, 1) + "): operation timed out");
}

TEST(FetchData, RejectsWhatIsNoUnsigned64BitNumber) {
    command_runtime runtime;
    const std::pair<json, const char*> cases[] = {
        {json{{"t", -1}}, "invalid args `t` for command `fetch_data`: invalid value: integer `-1`, expected "},
        {json{{"t", "5"}}, "invalid args `t` for command `fetch_data`: invalid type: string \"5\", expected "},
        {json::object(), "invalid args `t` for command `fetch_data`: command fetch_data missing required key t"},
    };
    for (const auto& [args, start] : cases) {
        // Only the start is compared, which leaves the wording after "expected " open.
        const std::string text = error_text_of(run_command(runtime, "fetch_data", args));
        EXPECT_TRUE(text.starts_with(start)) << text;
    }
}

TEST(GetSignSalt, AnswersTheSameSevenCharactersToEveryCall) {
    command_runtime runtime;
    std::vector<std::future<command_answer>> calls;
    // All eight calls are started before the first result is read, so they can overlap.
    for (int i = 0; i < 8; ++i) calls.push_back(start_command(runtime, "get_sign_salt", json::object()));
    const std::string salt = sign_salt();
    EXPECT_EQ(salt.size(), 7u);
    for (const char c : salt) EXPECT_TRUE(c >= 32 && c <= 126);
    for (auto& call : calls) {
        const auto answer = call.get();
        EXPECT_EQ(answer.kind, answer_kind::result);
        EXPECT_EQ(answer.value, salt);
    }
}

}  // namespace

}  // namespace qmvacc
